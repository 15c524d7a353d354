#include "quernhold/server/wire/frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "quernhold/server/wire/test_bytes.h"

namespace quernhold::server::wire {
namespace {

// Gives out data in pieces: cut at the given offsets, then an end (or err).
// With scatter set, ReadParts fills both of its parts in one read, as a
// socket does.
class PieceReader final : public quernhold::Reader {
 public:
  PieceReader(std::string data, std::vector<std::size_t> cuts, quernhold::Error end = ErrEOF)
      : data_(std::move(data)), cuts_(std::move(cuts)), end_(std::move(end)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    reads++;
    if (at_ >= data_.size()) return Fail(end_);
    const std::size_t n = std::min(buf.size(), Stop() - at_);
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }
  Result<std::size_t> ReadParts(std::span<char> first, std::span<char> then) override {
    if (!scatter) return Read(first);
    reads++;
    scattered++;
    if (at_ >= data_.size()) return Fail(end_);
    const std::size_t n = std::min(first.size() + then.size(), Stop() - at_);
    const std::size_t a = std::min(n, first.size());
    std::memcpy(first.data(), data_.data() + at_, a);
    std::memcpy(then.data(), data_.data() + at_ + a, n - a);
    at_ += n;
    return n;
  }
  bool scatter = false;
  int reads = 0;
  int scattered = 0;

 private:
  std::string data_;
  std::vector<std::size_t> cuts_;
  std::size_t at_ = 0;
  std::size_t next_ = 0;  // the first cut not passed yet (cuts ascend)
  quernhold::Error end_;

  // Where the current piece ends.
  std::size_t Stop() {
    while (next_ < cuts_.size() && cuts_[next_] <= at_) next_++;
    return next_ < cuts_.size() ? std::min(cuts_[next_], data_.size()) : data_.size();
  }
};

struct Frame {
  Header h;
  std::string body;
  bool operator==(const Frame&) const = default;
};

std::string Stream(const std::vector<Frame>& frames) {
  std::string s;
  for (const Frame& f : frames) AppendFrame(s, f.h, f.body);
  return s;
}

// Reads frames until the stream ends; returns them and the error that ended it.
std::vector<Frame> ReadAllFrames(Reader& r, quernhold::Error& end) {
  std::vector<Frame> out;
  std::string buf;
  for (;;) {
    Result<Header> h = r.Header();
    if (!h) {
      end = h.error();
      return out;
    }
    Result<std::string_view> body = r.Body(buf);
    if (!body) {
      end = body.error();
      return out;
    }
    out.push_back({*h, std::string(*body)});
  }
}

std::vector<Frame> SampleFrames() {
  return {
      {{.Kind = Kind::Hello}, testing::X("82 01 01 02 a1 78")},
      {{.Kind = Kind::Request, .Flags = kEnd, .Method = 0x0102, .Stream = 1}, "request body"},
      {{.Kind = Kind::Request, .Method = 0x0301, .Stream = 3}, ""},
      {{.Kind = Kind::Credit, .Stream = 0}, std::string("\x00\x00\x10\x00", 4)},
      {{.Kind = Kind::Ping}, std::string(8, '\x07')},
      {{.Kind = Kind::Data, .Flags = kEnd | kError, .Stream = 1}, std::string(70000, 'd')},
      {{.Kind = Kind::Cancel, .Stream = 3}, ""},
      {{.Kind = Kind::GoAway}, "bye"},
  };
}

TEST(Reader, EveryCutOfTheStream) {
  std::vector<Frame> want = SampleFrames();
  for (Frame& f : want) f.h.Length = static_cast<std::uint32_t>(f.body.size());
  const std::string data = Stream(want);
  // One cut at every position, and then byte by byte for the small frames;
  // with reads of one part and with scattered ones.
  for (bool scatter : {false, true}) {
    for (std::size_t cut = 0; cut <= data.size(); cut += (cut < 200 || cut > data.size() - 200) ? 1 : 997) {
      PieceReader src(data, {cut});
      src.scatter = scatter;
      Reader r(src, 1 << 20);
      quernhold::Error end;
      EXPECT_EQ(ReadAllFrames(r, end), want) << "cut at " << cut << (scatter ? ", scattered" : "");
      EXPECT_TRUE(end.SameAs(ErrEOF)) << end.Text();
    }
  }
  std::vector<std::size_t> every_byte;
  for (std::size_t i = 1; i < data.size(); i++) every_byte.push_back(i);
  PieceReader src(data, every_byte);
  Reader r(src, 1 << 20);
  quernhold::Error end;
  EXPECT_EQ(ReadAllFrames(r, end), want);
  EXPECT_TRUE(end.SameAs(ErrEOF));
}

TEST(Reader, SmallFramesShareReads) {
  std::string data;
  for (int i = 0; i < 1000; i++) AppendFrame(data, {.Kind = Kind::Pong}, "12345678");
  PieceReader src(data, {});
  Reader r(src, 100);
  quernhold::Error end;
  EXPECT_EQ(ReadAllFrames(r, end).size(), 1000u);
  EXPECT_LE(src.reads, 2 + static_cast<int>(data.size() / kReadBuffer));
}

// Large bodies are read in place, each with the next header in the same
// read: one read a frame, however the frames fall against the buffer.
TEST(Reader, LargeBodiesReadInPlace) {
  std::vector<Frame> want;
  for (std::uint32_t i = 0; i < 32; i++)
    want.push_back({{.Length = 65536, .Kind = Kind::Data, .Stream = 1}, std::string(65536, static_cast<char>('a' + i % 26))});
  want.push_back({{.Length = 3, .Kind = Kind::Data, .Flags = kEnd, .Stream = 1}, "end"});
  PieceReader src(Stream(want), {});
  src.scatter = true;
  Reader r(src, 1 << 20);
  quernhold::Error end;
  EXPECT_EQ(ReadAllFrames(r, end), want);
  EXPECT_TRUE(end.SameAs(ErrEOF));
  EXPECT_GE(src.scattered, 31);
  EXPECT_LE(src.reads, 36);
}

TEST(Reader, EndsOfTheStream) {
  std::string two;
  AppendFrame(two, {.Kind = Kind::GoAway}, "0123456789");
  AppendFrame(two, {.Kind = Kind::GoAway}, "0123456789");
  struct Case {
    std::size_t keep;  // bytes of the stream delivered before it ends
    std::size_t frames;
    const quernhold::Error* want;
  } cases[] = {
      {0, 0, &ErrEOF},             // nothing at all
      {5, 0, &ErrUnexpectedEOF},   // inside the first header
      {12, 0, &ErrUnexpectedEOF},  // after a header whose body never comes
      {17, 0, &ErrUnexpectedEOF},  // inside the body
      {22, 1, &ErrEOF},            // exactly between frames
      {27, 1, &ErrUnexpectedEOF},
      {44, 2, &ErrEOF},
  };
  for (const Case& c : cases) {
    PieceReader src(two.substr(0, c.keep), {3, 13});
    Reader r(src, 1000);
    quernhold::Error end;
    EXPECT_EQ(ReadAllFrames(r, end).size(), c.frames) << c.keep;
    EXPECT_TRUE(end.SameAs(*c.want)) << c.keep << ": " << end.Text();
  }
  // Another failure of the stream comes back unchanged.
  const quernhold::Error broken = quernhold::Error::New("connection reset");
  PieceReader src(two.substr(0, 15), {}, broken);
  Reader r(src, 1000);
  quernhold::Error end;
  ReadAllFrames(r, end);
  EXPECT_TRUE(end.SameAs(broken));
}

TEST(Reader, BodyBound) {
  const std::uint32_t bound = 1114112;
  for (std::uint32_t length : {bound, bound + 1, 4294967295u}) {
    std::string data;
    AppendHeader(data, {.Length = length, .Kind = Kind::Request, .Method = 0x601, .Stream = 1});
    PieceReader src(data, {});
    Reader r(src, bound);
    Result<Header> h = r.Header();
    if (length <= bound) {
      ASSERT_TRUE(h);
      EXPECT_EQ(r.Pending(), length);
      continue;
    }
    ASSERT_FALSE(h);
    EXPECT_TRUE(Is(h.error(), ErrProtocol));
    EXPECT_EQ(h.error().Text(), "protocol error: a REQUEST of " + std::to_string(length) + " bytes, 1114112 agreed");
    EXPECT_EQ(r.Pending(), 0u);
  }
  // The bound can change between frames.
  std::string data;
  AppendFrame(data, {.Kind = Kind::Welcome}, "0123456789");
  AppendFrame(data, {.Kind = Kind::GoAway}, "0123456789");
  PieceReader src(data, {});
  Reader r(src, 10);
  std::string buf;
  ASSERT_TRUE(r.Header());
  ASSERT_TRUE(r.Body(buf));
  r.SetMaxBody(9);
  Result<Header> h = r.Header();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "protocol error: a GOAWAY of 10 bytes, 9 agreed");
}

TEST(Reader, BadHeaderIsAProtocolError) {
  std::string data;
  AppendHeader(data, {.Length = 5, .Kind = Kind::Credit, .Stream = 0});
  data += "12345";
  PieceReader src(data, {});
  Reader r(src, 100);
  Result<Header> h = r.Header();
  ASSERT_FALSE(h);
  EXPECT_TRUE(Is(h.error(), ErrProtocol));
  EXPECT_EQ(h.error().Text(), "protocol error: a CREDIT of 5 bytes, not 4");
}

TEST(Reader, CallingOrder) {
  std::string data;
  AppendFrame(data, {.Kind = Kind::Request, .Method = 1, .Stream = 1}, "");
  AppendFrame(data, {.Kind = Kind::Data, .Stream = 1}, "abc");
  AppendFrame(data, {.Kind = Kind::Data, .Flags = kEnd, .Stream = 1}, "de");
  PieceReader src(data, {});
  Reader r(src, 100);
  // A header of length 0 leaves nothing pending: the next header follows.
  ASSERT_TRUE(r.Header());
  ASSERT_TRUE(r.Header());
  // A second header while a body is pending is misuse, and reads nothing.
  Result<Header> twice = r.Header();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "wire: a header read before the last frame's body");
  EXPECT_FALSE(Is(twice.error(), ErrProtocol));
  std::string buf = "left over";
  Result<std::string_view> body = r.Body(buf);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "abc");
  // Body with nothing pending: empty, without reading.
  body = r.Body(buf);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "");
  Result<Header> last = r.Header();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Flags, kEnd);
  body = r.Body(buf);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "de");
}

TEST(Reader, BodyBuffers) {
  const std::string big(10 * 1024, 'b');
  std::string data;
  AppendFrame(data, {.Kind = Kind::Data, .Stream = 1}, big);
  AppendFrame(data, {.Kind = Kind::Data, .Stream = 1}, big);
  PieceReader src(data, {});
  Reader r(src, 1 << 20);

  // Too small: a new buffer of exactly the body's length.
  std::string small;
  small.reserve(4096);
  const char* const small_data = small.data();
  ASSERT_TRUE(r.Header());
  Result<std::string_view> body = r.Body(small);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, big);
  EXPECT_NE(small.data(), small_data);
  EXPECT_EQ(small.capacity(), big.size());
  EXPECT_EQ(body->data(), small.data());

  // Large enough: the given storage, from its start.
  std::string pooled;
  pooled.reserve(64 * 1024);
  const char* const pooled_data = pooled.data();
  ASSERT_TRUE(r.Header());
  body = r.Body(pooled);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->data(), pooled_data);
  EXPECT_EQ(body->size(), big.size());
  EXPECT_EQ(*body, big);
}

TEST(Reader, LargeBodyGrowsWithItsBytes) {
  // A header announces 16 MiB but only 100 KiB follow: the reader must not
  // have taken the 16 MiB up front.
  std::string data;
  AppendHeader(data, {.Length = 16 << 20, .Kind = Kind::Data, .Stream = 1});
  data.append(100 * 1024, 'x');
  PieceReader src(data, {});
  Reader r(src, 64 << 20);
  ASSERT_TRUE(r.Header());
  std::string buf;
  Result<std::string_view> body = r.Body(buf);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().SameAs(ErrUnexpectedEOF));
  EXPECT_TRUE(buf.empty());

  // And a complete large body arrives whole.
  std::string whole;
  std::string payload(3 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 7);
  AppendFrame(whole, {.Kind = Kind::Data, .Stream = 1}, payload);
  PieceReader src2(whole, {100, 70000, 1 << 20});
  Reader r2(src2, 64 << 20);
  ASSERT_TRUE(r2.Header());
  body = r2.Body(buf);
  ASSERT_TRUE(body);
  EXPECT_TRUE(*body == payload);
}

}  // namespace
}  // namespace quernhold::server::wire
