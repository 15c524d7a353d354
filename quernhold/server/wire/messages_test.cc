#include <gtest/gtest.h>

#include "quernhold/server/wire/error_message.h"
#include "quernhold/server/wire/handshake.h"
#include "quernhold/server/wire/msgpack_reader.h"
#include "quernhold/server/wire/test_bytes.h"

namespace quernhold::server::wire {
namespace {

using testing::Hex;
using testing::X;

template <class M>
std::string Encoded(const M& m) {
  std::string b;
  m.Append(b);
  return b;
}

TEST(Hello, Bytes) {
  EXPECT_EQ(Hex(Encoded(Hello{.Protocol = 1, .Client = "x"})), "82 01 01 02 a1 78");
  // A present but empty challenge is written as an empty bin.
  EXPECT_EQ(Hex(Encoded(Hello{.Protocol = 1, .Client = "x", .Challenge = ""})), "83 01 01 02 a1 78 06 c4 00");
  Hello back;
  ASSERT_FALSE(back.Decode(X("83 01 01 02 a1 78 06 c4 00")));
  ASSERT_TRUE(back.Challenge.has_value());
  EXPECT_TRUE(back.Challenge->empty());
  ASSERT_FALSE(back.Decode(X("82 01 01 02 a1 78")));
  EXPECT_FALSE(back.Challenge.has_value());
  // Protocol and client are written even when zero and empty.
  EXPECT_EQ(Hex(Encoded(Hello{})), "82 01 00 02 a0");
}

TEST(Hello, RoundTrip) {
  const Hello h{.Protocol = 1, .Client = "quernhold 1.0", .Token = "t0k", .MaxBody = 1 << 20, .Window = 2 << 20,
                .Challenge = std::string(16, '\x9c')};
  Hello back{.Client = "stale"};
  ASSERT_FALSE(back.Decode(Encoded(h)));
  EXPECT_EQ(back.Protocol, 1u);
  EXPECT_EQ(back.Client, h.Client);
  EXPECT_EQ(back.Token, h.Token);
  EXPECT_EQ(back.MaxBody, h.MaxBody);
  EXPECT_EQ(back.Window, h.Window);
  EXPECT_EQ(back.Challenge, h.Challenge);
}

TEST(Hello, NewerPeersAndBadBodies) {
  // A field from a newer client: everything known is read, and the server
  // tolerates it.
  Hello h;
  const quernhold::Error err = h.Decode(X("83 01 01 02 a1 78 20 c3"));
  EXPECT_TRUE(Is(err, ErrUnknownField));
  EXPECT_EQ(err.Text(), "a field this reader does not know: 32");
  EXPECT_FALSE(SkipUnknown(err));
  EXPECT_EQ(h.Client, "x");
  // A window past 32 bits, a token that is not a str.
  EXPECT_EQ(h.Decode(X("81 05 cf 00 00 00 01 00 00 00 00")).Text(),
            "invalid message: 4294967296 where a u32 belongs");
  EXPECT_EQ(h.Decode(X("81 03 c4 01 61")).Text(), "invalid message: a bin where a str belongs");
  EXPECT_EQ(h.Decode("").Text(), "invalid message: the body ends inside a value");
}

Welcome SampleWelcome() {
  return Welcome{.Protocol = 1,
                 .Server = "quernhold 1.0.0",
                 .Instance = std::string(16, '\x01'),
                 .Capability = std::string(kCapabilityData),
                 .MaxBody = 1 << 20,
                 .InFlight = 64,
                 .ConnectionCredit = 8 << 20,
                 .StreamCredit = 2 << 20,
                 .Engines = {"kv", "jobs", "blobs", "sql", "records", "metrics"},
                 .Now = 1700000000123};
}

TEST(Welcome, ProofOnlyWhenPresent) {
  Welcome w = SampleWelcome();
  std::string b = Encoded(w);
  EXPECT_EQ(static_cast<unsigned char>(b[0]), 0x8au);
  Welcome back;
  ASSERT_FALSE(back.Decode(b));
  EXPECT_FALSE(back.Proof.has_value());
  EXPECT_EQ(back.Engines, w.Engines);
  EXPECT_EQ(back.Now, w.Now);
  EXPECT_EQ(back.Instance, w.Instance);
  EXPECT_EQ(back.Capability, "data");
  EXPECT_EQ(back.MaxBody, w.MaxBody);
  EXPECT_EQ(back.InFlight, 64u);
  EXPECT_EQ(back.ConnectionCredit, w.ConnectionCredit);
  EXPECT_EQ(back.StreamCredit, w.StreamCredit);

  w.Proof = std::string(32, '\x55');
  b = Encoded(w);
  EXPECT_EQ(static_cast<unsigned char>(b[0]), 0x8bu);
  ASSERT_FALSE(back.Decode(b));
  EXPECT_EQ(back.Proof, w.Proof);
  // Every field but the proof is written even when zero.
  EXPECT_EQ(static_cast<unsigned char>(Encoded(Welcome{})[0]), 0x8au);
}

TEST(Error, Bytes) {
  const Error e{.Code = "limit"};
  EXPECT_EQ(Hex(Encoded(e)), "82 01 a5 6c 69 6d 69 74 02 a0");
  EXPECT_EQ(e.Text(), "limit");
  EXPECT_EQ((Error{.Code = "invalid", .Message = "a key of 0 bytes"}).Text(), "invalid: a key of 0 bytes");
}

TEST(Error, MessageAndDetailsMadeValid) {
  const Error e{.Code = "invalid", .Message = "bad \xff byte", .What = {{"key", "a"}, {"bucket", "\xfe"}}};
  const std::string b = Encoded(e);
  EXPECT_EQ(Hex(b),
            "83 01 a7 69 6e 76 61 6c 69 64 02 ac 62 61 64 20 ef bf bd 20 62 79 74 65 "
            "03 82 a6 62 75 63 6b 65 74 c4 01 fe a3 6b 65 79 a1 61");
  Error back;
  ASSERT_FALSE(back.Decode(b));
  EXPECT_EQ(back.Message, "bad \xef\xbf\xbd byte");
  EXPECT_EQ(back.What, e.What);
  EXPECT_EQ(back.Code, "invalid");
  // No details, no field 3.
  EXPECT_EQ(Encoded(Error{.Code = "x", .Message = "m"}).find('\x03'), std::string::npos);
}

TEST(Error, IsAnErrorValue) {
  const Error e{.Code = "not_found", .Message = "no such bucket", .What = {{"bucket", "b"}}};
  const quernhold::Error err = e.ToError();
  EXPECT_EQ(err.Text(), "not_found: no such bucket");
  const Error* found = As<Error>(Errorf("open: %w", err));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, e);
}

TEST(Error, NestedInAnotherMessage) {
  // A message whose field 2 holds an Error, and whose field 1 is an integer.
  std::string b;
  Map m = BeginMap(b);
  m.Uint(1, 7);
  m.Key(2);
  Error{.Code = "busy", .Message = "later"}.Append(m.Buf());
  m.End();
  Decoder d(b);
  std::uint64_t one = 0;
  Error nested;
  d.Fields([&](std::uint64_t n) {
    if (n == 1) one = d.Uint();
    if (n == 2) nested.decode(d);
    return true;
  });
  ASSERT_FALSE(d.End());
  EXPECT_EQ(one, 7u);
  EXPECT_EQ(nested.Text(), "busy: later");
  // A failure inside the nested Error is the failure of the whole body.
  const std::string bad = X("82 01 07 02 81 02 c3");
  Decoder db(bad);
  db.Fields([&](std::uint64_t n) {
    if (n == 1) db.Uint();
    if (n == 2) nested.decode(db);
    return true;
  });
  EXPECT_EQ(db.End().Text(), "invalid message: a bool where a str belongs");
}

TEST(GoAway, RoundTrip) {
  const GoAway g{.Code = "unavailable", .Message = "the server is closing"};
  const std::string b = Encoded(g);
  EXPECT_EQ(Hex(b.substr(0, 3)), "82 01 ab");
  GoAway back;
  ASSERT_FALSE(back.Decode(b));
  EXPECT_EQ(back.Code, g.Code);
  EXPECT_EQ(back.Message, g.Message);
  EXPECT_EQ(back.AsError().Text(), "unavailable: the server is closing");
  // Fields a newer server adds are tolerated by SkipUnknown.
  EXPECT_FALSE(SkipUnknown(back.Decode(X("83 01 a1 63 02 a1 6d 03 c0"))));
  EXPECT_EQ(back.Message, "m");
  // A stray invalid byte in a text must not cost the client the reason.
  const std::string odd = Encoded(GoAway{.Code = "protocol", .Message = "bad \xff"});
  ASSERT_FALSE(back.Decode(odd));
  EXPECT_EQ(back.Message, "bad \xef\xbf\xbd");
  // Written unchanged, the same message would be refused by every reader,
  // this one included: the reason would be lost with the connection.
  quernhold::Error refused = back.Decode(X("82 01 a8 70 72 6f 74 6f 63 6f 6c 02 a5 62 61 64 20 ff"));
  EXPECT_NE(refused.Text().find("a str that is not UTF-8"), std::string::npos) << refused.Text();
}

}  // namespace
}  // namespace quernhold::server::wire
