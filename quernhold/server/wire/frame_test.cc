/*
 * Tests the frame primitives: the printed names of kinds, the rules Header::Check enforces with
 * their exact messages, the twelve-byte header layout, the writers for credit frames and whole
 * frames, patching a length in place, and that the parsers read nothing past a short input. Each
 * test builds bytes or headers and compares them with an expected hex dump, value or error text.
 */
#include "quernhold/server/wire/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "quernhold/server/wire/test_bytes.h"

namespace quernhold::server::wire {
namespace {

using testing::Hex;

// Kind values with no name, whether below or above the known ones, print as "kind" followed by the
// number.
TEST(Kind, Names) {
  EXPECT_EQ(String(Kind::Hello), "HELLO");
  EXPECT_EQ(String(Kind::Welcome), "WELCOME");
  EXPECT_EQ(String(Kind::Request), "REQUEST");
  EXPECT_EQ(String(Kind::Response), "RESPONSE");
  EXPECT_EQ(String(Kind::Data), "DATA");
  EXPECT_EQ(String(Kind::Cancel), "CANCEL");
  EXPECT_EQ(String(Kind::Credit), "CREDIT");
  EXPECT_EQ(String(Kind::Ping), "PING");
  EXPECT_EQ(String(Kind::Pong), "PONG");
  EXPECT_EQ(String(Kind::GoAway), "GOAWAY");
  EXPECT_EQ(String(static_cast<Kind>(0)), "kind 0");
  EXPECT_EQ(String(static_cast<Kind>(200)), "kind 200");
}

// Takes the kind as a raw number, so the table can also hold kinds with no enumerator, such as 0,
// 11 and 255; the length defaults to 0.
Header H(unsigned kind, Flags flags, Method method, std::uint32_t stream, std::uint32_t length = 0) {
  return Header{.Length = length, .Kind = static_cast<Kind>(kind), .Flags = flags, .Method = method, .Stream = stream};
}

// REQUEST allows only END, so kError is refused there even alongside END, while RESPONSE and DATA
// take kError only together with END. CREDIT is valid on stream 0 and on a nonzero stream, but
// only with a body of exactly 4 bytes.
TEST(Header, CheckTable) {
  struct Case {
    Header h;
    std::string want;  // the detail after "protocol error: ", empty when valid
  } cases[] = {
      // Kinds.
      {H(0, 0, 0, 0), "a frame of kind 0"},
      {H(11, 0, 0, 0), "a frame of kind 11"},
      {H(255, 0, 0, 1), "a frame of kind 255"},
      // Flags, tested before everything else.
      {H(1, kEnd, 0, 0), "flags 0x1 on a HELLO"},
      {H(2, kError, 0, 0), "flags 0x2 on a WELCOME"},
      {H(5, 4, 0, 1), "flags 0x4 on a DATA"},
      {H(3, kError, 0x101, 1), "flags 0x2 on a REQUEST"},
      {H(3, kEnd | kError, 0x101, 1), "flags 0x3 on a REQUEST"},
      {H(6, kEnd, 0, 1), "flags 0x1 on a CANCEL"},
      {H(7, kEnd, 0, 0, 4), "flags 0x1 on a CREDIT"},
      {H(8, kEnd, 0, 0, 8), "flags 0x1 on a PING"},
      {H(10, kEnd, 0, 0), "flags 0x1 on a GOAWAY"},
      {H(4, 0x80, 0, 1), "flags 0x80 on a RESPONSE"},
      // ERROR needs END.
      {H(4, kError, 0, 7), "ERROR without END on stream 7"},
      {H(5, kError, 0, 9), "ERROR without END on stream 9"},
      {H(4, kEnd | kError, 0, 7), ""},
      {H(5, kEnd | kError, 0, 7), ""},
      // Methods.
      {H(3, 0, 0, 1), "a REQUEST without a method on stream 1"},
      {H(3, kEnd, 0x101, 1), ""},
      {H(4, 0, 0x101, 1), "method 0x101 on a RESPONSE"},
      {H(1, 0, 1, 0), "method 0x1 on a HELLO"},
      {H(7, 0, 0xffff, 0, 4), "method 0xffff on a CREDIT"},
      // Streams.
      {H(8, 0, 0, 3, 8), "stream 3 on a PING"},
      {H(9, 0, 0, 3, 8), "stream 3 on a PONG"},
      {H(1, 0, 0, 1), "stream 1 on a HELLO"},
      {H(2, 0, 0, 4294967295u), "stream 4294967295 on a WELCOME"},
      {H(10, 0, 0, 2), "stream 2 on a GOAWAY"},
      {H(5, 0, 0, 0), "stream 0 on a DATA"},
      {H(3, 0, 0x101, 0), "stream 0 on a REQUEST"},
      {H(4, 0, 0, 0), "stream 0 on a RESPONSE"},
      {H(6, 0, 0, 0), "stream 0 on a CANCEL"},
      {H(7, 0, 0, 0, 4), ""},
      {H(7, 0, 0, 12, 4), ""},
      // Fixed body lengths.
      {H(6, 0, 0, 1, 1), "a CANCEL of 1 bytes, not 0"},
      {H(6, 0, 0, 1, 0), ""},
      {H(7, 0, 0, 0, 5), "a CREDIT of 5 bytes, not 4"},
      {H(7, 0, 0, 1, 0), "a CREDIT of 0 bytes, not 4"},
      {H(8, 0, 0, 0, 7), "a PING of 7 bytes, not 8"},
      {H(9, 0, 0, 0, 9), "a PONG of 9 bytes, not 8"},
      {H(8, 0, 0, 0, 8), ""},
      {H(9, 0, 0, 0, 8), ""},
      // Any length.
      {H(1, 0, 0, 0, 4294967295u), ""},
      {H(2, 0, 0, 0, 0), ""},
      {H(10, 0, 0, 0, 100), ""},
      {H(5, kEnd, 0, 5, 100), ""},
  };
  // Valid rows must give no error. Invalid rows must wrap ErrProtocol and read as "protocol error:
  // " plus the detail, so any change to a message shows up here.
  for (const Case& c : cases) {
    const quernhold::Error err = c.h.Check();
    // Names the row's kind and expected detail, so a failure points at its case.
    SCOPED_TRACE(String(c.h.Kind) + " want " + c.want);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(Is(err, ErrProtocol));
      EXPECT_EQ(err.Text(), "protocol error: " + c.want);
    }
  }
}

// Traced: the length 0x04030201 comes out as 01 02 03 04, then the kind byte 03 and the flags byte
// 01, then the method 0x0102 as 02 01 and the stream as 0d 0c 0b 0a. Every multi-byte field is low
// byte first.
TEST(Header, LayoutIsLittleEndian) {
  std::string b;
  AppendHeader(b, Header{.Length = 0x04030201, .Kind = Kind::Request, .Flags = kEnd, .Method = 0x0102,
                         .Stream = 0x0a0b0c0d});
  EXPECT_EQ(Hex(b), "01 02 03 04 03 01 02 01 0d 0c 0b 0a");
  EXPECT_EQ(ParseHeader(b), (Header{.Length = 0x04030201, .Kind = Kind::Request, .Flags = kEnd, .Method = 0x0102,
                                    .Stream = 0x0a0b0c0d}));
}

TEST(Frame, Writers) {
  std::string credit = "x";
  AppendCredit(credit, 0, 1048576);
  // The credit frame is appended after the "x", so it starts at offset 1. Its grant 1048576
  // (0x100000) is the last four bytes, 00 00 10 00.
  EXPECT_EQ(Hex(credit.substr(1)), "04 00 00 00 07 00 00 00 00 00 00 00 00 00 10 00");
  // Offset 13 is the one byte of "x" plus the twelve-byte header, which is where the grant begins.
  EXPECT_EQ(Granted(std::string_view(credit).substr(13)), 1048576u);
  EXPECT_FALSE(ParseHeader(credit.substr(1)).Check());

  // AppendFrame takes the length from the body, the rest from the header.
  std::string f;
  // The Length of 99 is ignored; the frame says 3 bytes, the size of "abc".
  AppendFrame(f, Header{.Length = 99, .Kind = Kind::Data, .Flags = kEnd, .Stream = 3}, "abc");
  EXPECT_EQ(Hex(f), "03 00 00 00 05 01 00 00 03 00 00 00 61 62 63");

  // A frame built in place, at the end of a buffer holding another frame.
  std::string buf = f;
  const std::size_t at = buf.size();
  AppendHeader(buf, Header{.Kind = Kind::Response, .Flags = kEnd, .Stream = 3});
  buf.append(300, 'z');
  // The header is written with no length, the body is appended, and then the length at offset `at`
  // is patched to 300. With no offset, as in the call below, the header at the front gets 5.
  SetLength(buf, at);
  EXPECT_EQ(ParseHeader(std::string_view(buf).substr(at)).Length, 300u);
  std::string alone;
  AppendHeader(alone, Header{.Kind = Kind::GoAway});
  alone += "12345";
  SetLength(alone);
  EXPECT_EQ(ParseHeader(alone).Length, 5u);
}

TEST(Frame, ShortInputsAreNeverReadPast) {
  // Cut copies, so that AddressSanitizer sees any read past their ends.
  std::string credit;
  AppendCredit(credit, 5, 0x01020304);
  const std::string grant = credit.substr(12);
  EXPECT_EQ(Granted(grant), 0x01020304u);
  // A grant cut to fewer than four bytes reads as 0.
  for (std::size_t n = 0; n < 4; n++) {
    const std::unique_ptr<char[]> cut(new char[n + 1]);
    std::memcpy(cut.get(), grant.data(), n);
    EXPECT_EQ(Granted(std::string_view(cut.get(), n)), 0u) << n;
  }
  // A header cut short of kHeaderSize parses to Header{}, and Check refuses that with ErrProtocol.
  for (std::size_t n = 0; n < kHeaderSize; n++) {
    const std::unique_ptr<char[]> cut(new char[n + 1]);
    std::memcpy(cut.get(), credit.data(), n);
    const Header h = ParseHeader(std::string_view(cut.get(), n));
    EXPECT_EQ(h, Header{}) << n;
    EXPECT_TRUE(Is(h.Check(), ErrProtocol)) << n;
  }
}

}  // namespace
}  // namespace quernhold::server::wire
