/*
 * Tests the server's handshake through raw peers. It checks what a WELCOME reports, that a bad
 * first frame is answered with GOAWAY "protocol", that unknown HELLO fields are tolerated, which
 * peers get a proof, how remote tokens map to capabilities, and that a silent peer is closed. Each
 * test sets options_ or limits_ before Start.
 */
#include <gtest/gtest.h>

#include "quernhold/server/test_peer.h"
#include "quernhold/server/wire/published.h"

namespace quernhold::server::testing {
namespace {

using Handshake = ServerFixture;

TEST_F(Handshake, WelcomeSaysWhatWasAgreed) {
  options_.Version = "1.2.3";
  Start();
  struct Case {
    std::uint32_t window, max_body, agreed;
  };
  // A window of 65,536 caps the agreed body size at the window, and a client max body below the
  // server's caps it at that value. A zero window with zero max body, or a large window with no
  // max body, leaves the server's own largest body.
  for (const Case& c : {Case{0, 0, 1'114'112}, Case{65'536, 0, 65'536}, Case{4 << 20, 100'000, 100'000},
                        Case{4 << 20, 0, 1'114'112}}) {
    Peer p = Local();
    // The client offers protocol 2, and the WELCOME reports 1, the only protocol this server
    // speaks.
    auto w = p.Hello({.Protocol = 2, .MaxBody = c.max_body, .Window = c.window});
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    EXPECT_EQ(w->MaxBody, c.agreed) << "window " << c.window << ", max body " << c.max_body;
    EXPECT_EQ(w->Protocol, 1u);
    EXPECT_EQ(w->Server, "1.2.3");
    EXPECT_EQ(w->Instance, server_->Instance());
    // A local peer of the server's own user gets the admin capability.
    EXPECT_EQ(w->Capability, "admin");
    EXPECT_EQ(w->InFlight, 256u);
    EXPECT_EQ(w->ConnectionCredit, 8'388'608u);
    EXPECT_EQ(w->StreamCredit, 2'097'152u);
    EXPECT_EQ(w->Engines, (std::vector<std::string>{"kv", "jobs", "blobs", "sql", "records", "metrics"}));
    EXPECT_NEAR(static_cast<double>(w->Now), static_cast<double>(store_->Now().UnixMilli()), 5000);
    // No challenge was sent, so there is no proof.
    EXPECT_FALSE(w->Proof.has_value());
  }
  // The client's name is logged as sent; a text line shows it quoted and
  // escaped, so that it cannot forge a line of its own.
  Peer p = Local();
  ASSERT_TRUE(p.Hello({.Client = "evil\nlevel=ERROR msg=forged"}).has_value());
  auto connected = log_->FindAll("connected");
  ASSERT_FALSE(connected.empty());
  // The log record keeps the client name exactly as sent, newline included; only the text
  // rendering quotes and escapes it.
  EXPECT_EQ(connected.back().Text("client"), "evil\nlevel=ERROR msg=forged");
  std::string shown;
  AppendLogTextString(shown, connected.back().Text("client").value_or(""));
  EXPECT_EQ(shown, "\"evil\\nlevel=ERROR msg=forged\"");
}

// Every breach of the handshake ends the connection with GOAWAY "protocol"
// and the reason.
TEST_F(Handshake, RefusesABadFirstFrame) {
  Start();
  auto hello = [](wire::Hello h) {
    std::string body;
    h.Append(body);
    return body;
  };
  struct Case {
    const char* name;
    wire::Header header;
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"protocol 0", {.Kind = wire::Kind::Hello}, hello({.Protocol = 0, .Client = "c"}),
       "protocol error: this server speaks protocols 1 to 1, not 0"},
      {"a short challenge", {.Kind = wire::Kind::Hello},
       hello({.Protocol = 1, .Client = "c", .Challenge = std::string(15, 'x')}),
       "protocol error: a challenge of 15 bytes, not 16"},
      {"a PING first", {.Kind = wire::Kind::Ping}, std::string(8, '\0'),
       "protocol error: the first frame is a HELLO, not a PING"},
      {"a body that is no message", {.Kind = wire::Kind::Hello}, "\xc1",
       ""},  // the decoder's own words
      {"a frame past the largest body", {.Length = 2'000'000, .Kind = wire::Kind::Hello}, "",
       "protocol error: a HELLO of 2000000 bytes, 1114112 agreed"},
  };
  for (const Case& c : cases) {
    Peer p = Local();
    // The over-long case sends only a header claiming 2,000,000 bytes, so the refusal must come
    // from the declared length before any body arrives.
    if (c.header.Length) {
      std::string f;
      wire::AppendHeader(f, c.header);
      p.SendRaw(f);
    } else {
      p.Send(c.header, c.body);
    }
    auto f = p.Read();
    ASSERT_TRUE(f.has_value()) << c.name;
    ASSERT_EQ(f->h.Kind, wire::Kind::GoAway) << c.name;
    const wire::Error e = f->AsError();
    EXPECT_EQ(e.Code, "protocol") << c.name;
    // An empty expected message stands for the decoder's own wording, which is not pinned here.
    if (!c.message.empty()) {
      EXPECT_EQ(e.Message, c.message) << c.name;
    }
    // The GOAWAY is followed by the server closing the connection.
    EXPECT_TRUE(p.Closed()) << c.name;
  }
}

TEST_F(Handshake, AcceptsFieldsItDoesNotKnow) {
  Start();
  std::string body;
  wire::Hello{.Protocol = 1, .Client = "newer"}.Append(body);
  // One more field, number 20, holding 1: the map grows by one entry.
  body[0] = static_cast<char>(static_cast<unsigned char>(body[0]) + 1);
  body += "\x14\x01";
  Peer p = Local();
  p.Send({.Kind = wire::Kind::Hello}, body);
  auto f = p.Read();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->h.Kind, wire::Kind::Welcome);
}

TEST_F(Handshake, OnlyALocalPeerGetsAProof) {
  options_.Tokens = *ParseTokens("admin " + NewToken(1) + "\n");
  Start();
  const std::string challenge = testutil::RandomBytes(16, 7);
  Peer local = Local();
  auto w = local.Hello({.Challenge = challenge});
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->Proof.has_value());
  // The proof is computed from the server's secret over the challenge the client sent.
  EXPECT_EQ(*w->Proof, wire::Prove(server_->state().secret(), challenge));

  Peer remote = Remote();
  w = remote.Hello({.Token = NewToken(1), .Challenge = challenge});
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  // A remote peer with a valid token does not get a proof, even when it sends a challenge.
  EXPECT_FALSE(w->Proof.has_value());
}

TEST_F(Handshake, ARemotePeerNeedsAKnownTokenAndGetsItsLastLinesCapability) {
  const std::string a = NewToken(1), b = NewToken(2);
  // Token a appears on two lines and gets the capability of the later one, admin. An unknown
  // token, an empty one and a truncated copy of a are all refused.
  options_.Tokens = *ParseTokens("# two lines for a\ndata " + a + "\nadmin " + a + "\ndata " + b + "\n");
  Start();
  struct Case {
    std::string token;
    const char* capability;  // null: refused
  };
  for (const Case& c : {Case{a, "admin"}, Case{b, "data"}, Case{NewToken(3), nullptr}, Case{"", nullptr},
                        Case{a.substr(1), nullptr}}) {
    Peer p = Remote();
    auto w = p.Hello({.Token = c.token});
    if (c.capability) {
      ASSERT_TRUE(w.has_value()) << w.error().Text();
      EXPECT_EQ(w->Capability, c.capability);
      continue;
    }
    ASSERT_FALSE(w.has_value());
    const auto* e = As<wire::Error>(w.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, "unauthenticated");
    EXPECT_EQ(e->Message, "a remote connection's HELLO carries no token the server knows");
  }
}

TEST_F(Handshake, APeerThatSaysNothingIsClosedWithoutAWord) {
  // The handshake limit is cut to 200 ms so the server gives up well inside the 5 s read.
  limits_.handshake = 200ms;
  Start();
  Peer p = Local();
  const auto start = std::chrono::steady_clock::now();
  bool timed_out = false;
  EXPECT_FALSE(p.Read(5s, &timed_out).has_value()) << "a frame was written";
  // No frame arrives, and the read ends because the server closed the connection, not because the
  // read timed out. The 150 ms floor checks that the close waited out the handshake time.
  EXPECT_FALSE(timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

}  // namespace
}  // namespace quernhold::server::testing
