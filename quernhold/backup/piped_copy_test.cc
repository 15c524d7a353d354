/*
 * Tests CopyHashed against a real descriptor in a fresh temporary directory. A reader that hands
 * out uneven pieces pushes many reads through the eight-slot ring. Each case checks the file's
 * bytes, the SHA-256 and which fault field is set. The cases are: a clean copy, a limit below the
 * data, a reader failing partway, and a descriptor that refuses every write.
 */
#include "quernhold/backup/piped_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "quernhold/internal/digest/digest.h"
#include "quernhold/internal/testutil/testutil.h"

namespace quernhold::backup {
namespace {

using internal::testutil::TempDir;

// Hands out data in pieces of varying size, failing with fail_with once
// fail_at bytes are out.
class PieceReader final : public Reader {
 public:
  // The default fail_at of SIZE_MAX is never reached, so the reader then only ever ends with
  // ErrEOF.
  PieceReader(std::string data, std::size_t fail_at = SIZE_MAX, Error fail_with = {})
      : data_(std::move(data)), fail_at_(fail_at), fail_with_(fail_with) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    // The failure is checked before the end, so a reader that failed keeps returning fail_with_
    // rather than ErrEOF.
    if (at_ >= fail_at_) return Fail(fail_with_);
    if (at_ == data_.size()) return Fail(ErrEOF);
    // A piece is the smallest of four bounds: the caller's room (kBuffer), the bytes left, the
    // bytes before fail_at, and a size that cycles with step_. Step 0 gives 1 byte, step 1 gives
    // 7920, and larger steps can reach the 262144-byte buffer cap. Many slots are therefore only
    // partly filled.
    std::size_t n = std::min({buf.size(), data_.size() - at_, fail_at_ - at_, 1 + (step_++ * 7919) % 300000});
    std::copy_n(data_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t at_ = 0, step_ = 0, fail_at_;
  Error fail_with_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PipedCopy, CopiesAndHashesOrStopsAtTheFirstFault) {
  std::mt19937 rng(1);
  std::string data(5 * PipedCopy::kSlots * PipedCopy::kBuffer / 2 + 17, '\0');  // wraps the ring twice
  for (auto& c : data) c = static_cast<char>(rng());
  const Error broken = Error::New("inflate broke");
  // With limit 0, the first read of at least one byte exceeds the limit, so nothing is written.
  // With data.size() - 1, the read that crosses the limit is dropped whole, not trimmed, so the
  // file ends at an earlier read boundary.
  struct Case {
    const char* what;
    std::size_t limit;
    std::size_t fail_at;
    bool too_long, read_err;
  } cases[] = {
      {"whole", data.size(), SIZE_MAX, false, false},
      {"empty limit", 0, SIZE_MAX, true, false},
      {"one short of the data", data.size() - 1, SIZE_MAX, true, false},
      {"reader fails midway", data.size(), 3 << 20, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.Join("out");
    // O_EXCL on a path in a new TempDir guarantees each case starts from an empty file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    PieceReader in(data, c.fail_at, broken);
    const PipedCopy r = CopyHashed(in, fd, path, c.limit);
    ::close(fd);
    EXPECT_FALSE(r.write_err);
    EXPECT_EQ(r.too_long, c.too_long);
    EXPECT_EQ(Is(r.read_err, broken), c.read_err);
    const std::string got = ReadFile(path);
    // A full copy must match the data byte for byte, with a digest computed independently of the
    // ring.
    if (!c.too_long && !c.read_err) {
      EXPECT_EQ(got, data);
      EXPECT_EQ(r.written, data.size());
      EXPECT_EQ(r.sum, internal::digest::Sum(data));
    } else {
      // What was written is a prefix, never past the limit.
      EXPECT_LE(got.size(), c.limit);
      // A fault stops the copy at a read boundary, so the file must still equal the start of the
      // data.
      EXPECT_EQ(got, data.substr(0, got.size()));
      EXPECT_TRUE(r.sum.empty());
    }
  }
}

TEST(PipedCopy, WriteFailureStopsTheReader) {
  TempDir dir;
  const std::string path = dir.Join("ro");
  std::ofstream(path) << "";
  const int fd = ::open(path.c_str(), O_RDONLY);  // every write fails
  ASSERT_GE(fd, 0);
  // 64 MiB is far more than the ring's 2 MiB, so the reader fills the ring quickly. The call only
  // returns if the writer's abort wakes the reader waiting for a free slot.
  PieceReader in(std::string(64 << 20, 'x'));
  const PipedCopy r = CopyHashed(in, fd, path, 64 << 20);
  ::close(fd);
  ASSERT_TRUE(r.write_err);
  // The error comes from WriteAll on a descriptor opened read-only, so its text names the write.
  EXPECT_NE(r.write_err.Text().find("write"), std::string::npos) << r.write_err.Text();
  EXPECT_TRUE(r.sum.empty());
}

}  // namespace
}  // namespace quernhold::backup
