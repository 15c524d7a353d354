#include "quernhold/backup/zip.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <functional>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quernhold/base/vector_state.h"

namespace quernhold::backup {
namespace {

using ::testing::HasSubstr;

std::string Build(const std::vector<std::tuple<std::string, Method, std::string>>& entries) {
  StringWriter w;
  ZipWriter z(w);
  for (const auto& [name, method, data] : entries) {
    EXPECT_FALSE(z.Create(name, method));
    // In pieces, as a file is copied.
    for (std::size_t at = 0; at < data.size(); at += 70000) EXPECT_FALSE(z.Write(std::string_view(data).substr(at, 70000)));
  }
  EXPECT_FALSE(z.Close());
  EXPECT_EQ(z.Offset(), w.out.size());
  return w.out;
}

Result<std::string> ReadEntry(const std::string& archive, std::string_view name) {
  ViewReaderAt src(archive);
  auto zip = ZipReader::Open(src, static_cast<std::int64_t>(archive.size()));
  if (!zip) return Fail(zip.error());
  auto r = zip->OpenEntry(name);
  if (!r) return Fail(r.error());
  return ReadAll(**r, 64 << 20);
}

void Put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

TEST(Zip, Crc32CheckValue) {
  EXPECT_EQ(Crc32(0, "123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32(Crc32(0, "1234"), "56789"), 0xCBF43926u) << "continued over pieces";
  EXPECT_EQ(Crc32(0, ""), 0u);
  // ISA-L's CRC leaves the upper vector halves in use; Crc32 clears them, so
  // that the SSE code after it on the thread (SHA-256) keeps its speed.
  if (!UpperVectorHalvesInUse()) GTEST_SKIP() << "the processor does not say";
  const std::uint32_t sum = Crc32(0, std::string(4096, 'x'));
  EXPECT_EQ(UpperVectorHalvesInUse(), false) << sum;
}

TEST(Zip, RoundTrip) {
  std::mt19937 rng(7);
  std::string noise(300000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  const std::string text = std::string(200000, 'a') + "tail";
  const std::string archive = Build({{"noise", Method::Deflate, noise},
                                     {"dir/text", Method::Store, text},
                                     {"empty", Method::Deflate, ""},
                                     {"caf\xc3\xa9", Method::Store, "x"}});
  EXPECT_EQ(*ReadEntry(archive, "noise"), noise);
  EXPECT_EQ(*ReadEntry(archive, "dir/text"), text);
  EXPECT_EQ(*ReadEntry(archive, "empty"), "");
  EXPECT_EQ(*ReadEntry(archive, "caf\xc3\xa9"), "x");
  // Each local header records no time and defers sizes to the descriptor.
  EXPECT_EQ(archive.substr(0, 4), std::string("PK\3\4"));
  EXPECT_EQ(archive[6], 0x08);                              // flags: data descriptor
  EXPECT_EQ(archive.substr(10, 12), std::string(12, '\0'));  // time, date, CRC-32
  auto missing = ReadEntry(archive, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open nope: file does not exist");
}

// The UTF-8 flag marks a valid UTF-8 name that holds a character the legacy
// encodings read differently from ASCII: a control character, a backslash,
// "~", DEL or anything past ASCII. Plain names and names that are not valid
// UTF-8 go without it.
TEST(Zip, Utf8FlagFollowsTheName) {
  struct Case {
    std::string name;
    bool flag;
  } cases[] = {
      {"kv.db", false},
      {"sql/a-b_c.db", false},
      {"}|{", false},
      {"caf\xc3\xa9", true},
      {"a~b", true},
      {"a\\b", true},
      {"tab\there", true},
      {"\x7f", true},
      {"bad\xff", false},        // not UTF-8
      {"\xc0\x80", false},       // an overlong form
      {"\xed\xa0\x80", false},   // a surrogate
  };
  std::vector<std::tuple<std::string, Method, std::string>> entries;
  for (const auto& c : cases) entries.emplace_back(c.name, Method::Store, "x");
  const std::string archive = Build(entries);
  ViewReaderAt src(archive);
  auto zip = ZipReader::Open(src, static_cast<std::int64_t>(archive.size()));
  ASSERT_TRUE(zip) << zip.error().Text();
  ASSERT_EQ(zip->entries().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ((zip->entries()[i].flags & 0x800) != 0, cases[i].flag) << i << ": " << cases[i].name;
}

TEST(Zip, EveryTruncationFails) {
  const std::string archive = Build({{"a", Method::Deflate, std::string(5000, 'q')}, {"b", Method::Store, "bb"}});
  for (std::size_t n = 0; n < archive.size(); ++n) {
    const std::string cut = archive.substr(0, n);
    ViewReaderAt src(cut);
    auto zip = ZipReader::Open(src, static_cast<std::int64_t>(n));
    EXPECT_FALSE(zip) << n;
    if (zip) continue;
    EXPECT_TRUE(Is(zip.error(), ErrFormat)) << n << ": " << zip.error().Text();
  }
}

// Damage to the sizes or checksums that the central directory and the data
// descriptor record.
TEST(Zip, DamagedEntriesFail) {
  const std::string data(1000, 'x');
  const std::string archive = Build({{"a", Method::Deflate, data}});
  const std::size_t central = archive.find("PK\1\2");
  const std::size_t descriptor = archive.find("PK\7\x8");
  ASSERT_NE(central, std::string::npos);
  ASSERT_NE(descriptor, std::string::npos);

  struct Case {
    std::string label;
    std::size_t at;
    std::uint32_t value;
    Error is;
    std::string want;
  } cases[] = {
      {"size smaller than the data", central + 24, 10, ErrFormat, "a holds more than its 10 bytes"},
      {"size larger than the data", central + 24, 2000, ErrFormat, "a holds fewer than its 2000 bytes"},
      {"central CRC-32", central + 16, 1, ErrChecksum, "checksum"},
      {"descriptor CRC-32", descriptor + 4, 1, ErrChecksum, "checksum"},
      {"compressed size past the directory", central + 20, 1 << 20, ErrFormat, "out of bounds"},
      {"offset past the directory", central + 42, 1 << 20, ErrFormat, "out of bounds"},
  };
  for (const auto& c : cases) {
    std::string bad = archive;
    Put32(bad, c.at, c.value);
    auto got = ReadEntry(bad, "a");
    ASSERT_FALSE(got) << c.label;
    EXPECT_TRUE(Is(got.error(), c.is)) << c.label << ": " << got.error().Text();
    EXPECT_THAT(got.error().Text(), HasSubstr(c.want)) << c.label;
  }
}

// The archive placed past 4 GiB in a sparse source: offsets need the ZIP64
// records, which the writer adds and the reader follows.
class SparseReaderAt final : public ReaderAt {
 public:
  SparseReaderAt(std::uint64_t base, std::string_view data) : base_(base), data_(data) {}
  Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t off) override {
    std::size_t done = 0;
    auto at = static_cast<std::uint64_t>(off);
    for (; done < buf.size() && at < base_; ++done, ++at) buf[done] = 0;
    if (done < buf.size()) {
      ViewReaderAt rest(data_);
      auto n = rest.ReadAt(buf.subspan(done), static_cast<std::int64_t>(at - base_));
      if (n) done += *n;
    }
    if (done == 0 && !buf.empty()) return Fail(ErrEOF);
    return done;
  }

 private:
  std::uint64_t base_;
  std::string_view data_;
};

TEST(Zip, Zip64Offsets) {
  const std::uint64_t base = 5ull << 30;
  StringWriter w;
  ZipWriter z(w);
  z.SetOffset(base);
  ASSERT_FALSE(z.Create("a", Method::Deflate));
  ASSERT_FALSE(z.Write("first"));
  ASSERT_FALSE(z.Create("b", Method::Store));
  ASSERT_FALSE(z.Write("second"));
  ASSERT_FALSE(z.Close());
  EXPECT_NE(w.out.find("PK\6\6"), std::string::npos);  // ZIP64 end record
  EXPECT_NE(w.out.find("PK\6\7"), std::string::npos);  // and its locator

  SparseReaderAt src(base, w.out);
  auto zip = ZipReader::Open(src, static_cast<std::int64_t>(base + w.out.size()));
  ASSERT_TRUE(zip) << zip.error().Text();
  ASSERT_EQ(zip->entries().size(), 2u);
  EXPECT_EQ(zip->entries()[1].offset, base + w.out.find("PK\3\4", 1));
  for (auto [name, want] : {std::pair{"a", "first"}, std::pair{"b", "second"}}) {
    auto r = zip->OpenEntry(name);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*ReadAll(**r, 100), want);
  }
}

TEST(Zip, RefusesDuplicateNames) {
  const std::string archive = Build({{"a", Method::Store, "1"}, {"a", Method::Store, "2"}});
  ViewReaderAt src(archive);
  auto zip = ZipReader::Open(src, static_cast<std::int64_t>(archive.size()));
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error().Text(), "zip: not a valid zip file: duplicate entry \"a\"");
}

// A local header must name the file its directory record names, and no two
// entries may share bytes: otherwise a small archive could restore one
// entry's data many times over, or read under a name it does not hold.
TEST(Zip, RefusesMismatchedNamesAndOverlappingEntries) {
  const std::string archive = Build({{"a", Method::Store, std::string(100, 'a')}, {"b", Method::Store, "bb"}});
  const std::size_t central_a = archive.find("PK\1\2");
  const std::size_t central_b = archive.find("PK\1\2", central_a + 1);
  const std::size_t local_b = archive.find("PK\3\4", 1);
  ASSERT_NE(central_b, std::string::npos);
  ASSERT_NE(local_b, std::string::npos);

  struct Case {
    std::string label;
    std::function<void(std::string&)> damage;
    std::string want;
  } cases[] = {
      {"local name differs", [&](std::string& s) { s[local_b + 30] = 'c'; }, "local header names \"c\", not \"b\""},
      {"two records, one local entry", [&](std::string& s) { Put32(s, central_b + 42, 0); }, "entries overlap"},
      {"data running into the next entry",
       [&](std::string& s) {
         Put32(s, central_a + 20, 120);
         Put32(s, central_a + 24, 120);
       },
       "entries overlap"},
      {"record inside another's data", [&](std::string& s) { Put32(s, central_b + 42, 40); }, "entries overlap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string bad = archive;
    c.damage(bad);
    ViewReaderAt src(bad);
    Error err;
    if (auto zip = ZipReader::Open(src, static_cast<std::int64_t>(bad.size()))) {
      auto a = zip->OpenEntry("a");
      auto b = zip->OpenEntry("b");
      err = !a ? a.error() : !b ? b.error() : Error();
    } else {
      err = zip.error();
    }
    EXPECT_TRUE(Is(err, ErrFormat)) << err.Text();
    EXPECT_THAT(err.Text(), HasSubstr(c.want));
  }
  EXPECT_EQ(*ReadEntry(archive, "a"), std::string(100, 'a'));
  EXPECT_EQ(*ReadEntry(archive, "b"), "bb");
}

// Archives made by zip(1) and Python's zipfile: folder entries, extra fields
// that differ between local header and directory, data descriptors.
TEST(Zip, ReadsArchivesOfCommonTools) {
  const std::map<std::string, std::string> files = {
      {"dir/", ""}, {"dir/sub/", ""}, {"dir/sub2/", ""}, {"dir/empty", ""},
      {"dir/a.txt", "hello\n"}, {"dir/sub/big.txt", std::string(5000, 'x')}, {"-", "streamed"}};
  for (const char* name : {"zip-deflated.zip", "zip-stored.zip", "zip-streamed.zip", "python-zipfile.zip"}) {
    SCOPED_TRACE(name);
    std::ifstream in(std::string(QH_BACKUP_TESTDATA) + "/tools/" + name, std::ios::binary);
    const std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(archive.empty());
    ViewReaderAt src(archive);
    auto zip = ZipReader::Open(src, static_cast<std::int64_t>(archive.size()));
    ASSERT_TRUE(zip) << zip.error().Text();
    ASSERT_FALSE(zip->entries().empty());
    for (const auto& e : zip->entries()) {
      auto r = zip->OpenEntry(e);
      ASSERT_TRUE(r) << e.name << ": " << r.error().Text();
      auto got = ReadAll(**r, 1 << 20);
      ASSERT_TRUE(got) << e.name << ": " << got.error().Text();
      ASSERT_TRUE(files.contains(e.name)) << e.name;
      EXPECT_EQ(*got, files.at(e.name)) << e.name;
    }
  }
}

}  // namespace
}  // namespace quernhold::backup
