#include "quernhold/backup/parallel_deflate.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "quernhold/backup/zip.h"
#include "quernhold/base/vector_state.h"
#include "quernhold/internal/testutil/testutil.h"

namespace quernhold::backup {
namespace {

using internal::testutil::TempDir;
constexpr std::size_t kChunk = ParallelDeflate::kChunk;

std::string Noise(std::size_t n, unsigned seed) { return internal::testutil::RandomBytes(n, seed); }

// Half noise, half zeros in 4 KiB rows, like the pages of a database.
std::string Pages(std::size_t n) {
  std::string s;
  for (unsigned i = 0; s.size() < n; ++i) s += Noise(2048, i) + std::string(2048, '\0');
  s.resize(n);
  return s;
}

// zlib's own inflate of a raw Deflate stream, which must end exactly where
// the stream does.
std::string Inflate(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out;
  char buf[1 << 16];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the final block";
  inflateEnd(&z);
  return out;
}

struct Compressed {
  std::string out;
  std::uint32_t crc;
  std::uint64_t size_in, size_out;
};

Compressed Deflate(ParallelDeflate& d, const std::string& data, std::size_t piece) {
  Compressed c;
  auto sink = [&](std::string_view b) {
    c.out.append(b);
    return Error{};
  };
  d.Begin();
  for (std::size_t at = 0; at < data.size(); at += piece)
    EXPECT_FALSE(d.Write(std::string_view(data).substr(at, piece), sink));
  EXPECT_FALSE(d.Finish(sink));
  c.crc = d.crc32();
  c.size_in = d.size_in();
  c.size_out = d.size_out();
  return c;
}

// Every length around the chunk size, on one thread and on several, written
// whole and in odd pieces: one valid stream of the input, with its CRC-32
// and sizes, and the same bytes however it was made.
TEST(ParallelDeflate, OneStreamWhateverTheThreadsAndPieces) {
  ParallelDeflate one(1), four(4);
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk,
                        5 * kChunk + 12345}) {
    SCOPED_TRACE(n);
    const std::string data = Pages(n);
    const Compressed a = Deflate(one, data, n + 1);
    const Compressed b = Deflate(four, data, 7777);
    EXPECT_EQ(Inflate(a.out), data);
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.crc, Crc32(0, data));
    EXPECT_EQ(b.crc, a.crc);
    EXPECT_EQ(a.size_in, n);
    EXPECT_EQ(a.size_out, a.out.size());
  }
}

// Each chunk starts from the 32 KiB before it: a 20 KiB block repeated over
// many chunks costs its bytes once, not once a chunk.
TEST(ParallelDeflate, ChunksReachBackIntoThePreviousOne) {
  const std::string block = Noise(20 << 10, 3);
  std::string data;
  while (data.size() < 8 * kChunk) data += block;
  ParallelDeflate d(3);
  const Compressed c = Deflate(d, data, 100000);
  EXPECT_EQ(Inflate(c.out), data);
  EXPECT_LT(c.out.size(), 2 * block.size());
}

// ISA-L's Deflate and CRC leave the upper vector halves in use; a chunk
// compressed on the caller's thread leaves them clear for its SSE code.
TEST(ParallelDeflate, TheCallersThreadKeepsItsUpperVectorHalvesClear) {
  if (!UpperVectorHalvesInUse()) GTEST_SKIP() << "the processor does not say";
  ParallelDeflate d(2);
  const Compressed c = Deflate(d, Pages(kChunk / 2), kChunk);
  EXPECT_EQ(UpperVectorHalvesInUse(), false) << c.out.size();
}

TEST(ParallelDeflate, SinkFailureIsReturned) {
  ParallelDeflate d(2);
  const Error boom = Error::New("disk full");
  d.Begin();
  const std::string data = Noise(3 * kChunk, 5);
  auto sink = [&](std::string_view) { return boom; };
  Error err = d.Write(data, sink);
  if (!err) err = d.Finish(sink);
  EXPECT_TRUE(Is(err, boom));
  // A new stream after an abandoned one starts clean.
  const Compressed c = Deflate(d, "after", 5);
  EXPECT_EQ(Inflate(c.out), "after");
}

// The archives open in the common tools: Info-ZIP's unzip and Python's
// zipfile, each testing every entry's CRC-32. Skipped where a tool is
// missing.
TEST(ParallelDeflate, ArchiveOpensInCommonTools) {
  TempDir dir;
  const std::string path = dir.Join("a.zip");
  {
    StringWriter w;
    ZipWriter z(w, 4);
    const std::pair<std::string, std::string> entries[] = {
        {"kv.db", Pages(3 * kChunk + 999)}, {"sql/app.db", Noise(kChunk, 9)}, {"empty", ""}, {"manifest.json", "{}\n"}};
    for (const auto& [name, data] : entries) {
      ASSERT_FALSE(z.Create(name, Method::Deflate));
      ASSERT_FALSE(z.Write(data));
    }
    ASSERT_FALSE(z.Create("stored", Method::Store));
    ASSERT_FALSE(z.Write("kept as it is"));
    ASSERT_FALSE(z.Close());
    std::ofstream(path, std::ios::binary) << w.out;
  }
  int tools = 0;
  if (std::system("command -v unzip >/dev/null 2>&1") == 0) {
    ++tools;
    EXPECT_EQ(std::system(("unzip -tq " + path + " >/dev/null").c_str()), 0);
  }
  if (std::system("command -v python3 >/dev/null 2>&1") == 0) {
    ++tools;
    const std::string py =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "assert z.namelist() == ['kv.db', 'sql/app.db', 'empty', 'manifest.json', 'stored'], z.namelist()\n"
        "assert z.read('manifest.json') == b'{}\\n'\n";
    std::ofstream(dir.Join("check.py")) << py;
    EXPECT_EQ(std::system(("python3 " + dir.Join("check.py") + " " + path).c_str()), 0);
  }
  if (tools == 0) GTEST_SKIP() << "neither unzip nor python3 here";
}

}  // namespace
}  // namespace quernhold::backup
