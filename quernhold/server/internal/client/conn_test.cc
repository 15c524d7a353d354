// The connection against scripted servers over real sockets: the handshake
// and its refusals, calls, stream ids, flow control, going away and the end
// of a connection.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "quernhold/base/format.h"
#include "quernhold/server/internal/client/client.h"
#include "quernhold/server/internal/client/client_test_util.h"
#include "quernhold/server/internal/client/test_peer.h"
#include "quernhold/server/wire/message_errors.h"
#include "quernhold/server/wire/server_messages.h"

namespace quernhold::server::internal::client {
namespace {

using testing::Await;
using testing::Frame;
using testing::Peer;
using testing::Script;
using testing::SocketPair;
using testing::TestWelcome;
using namespace std::chrono_literals;

constexpr wire::Method kPing = 0x0001;

std::string Bytes(std::size_t n, char c = 'x') { return std::string(n, c); }

TEST(Handshake, HelloCarriesDefaultsAndWelcomeIsKept) {
  std::promise<wire::Hello> said;
  auto heard = said.get_future();
  wire::Welcome w = TestWelcome();
  w.Engines = {"kv", "jobs"};
  Script server([&](Peer& p) {
    said.set_value(p.Handshake(w));
    EXPECT_TRUE(Is(p.ReadEnd(), ErrEOF));
  });
  {
    Conn c = server.Connect();
    std::string got, want;
    c.Welcome().Append(got);
    w.Append(want);
    EXPECT_EQ(got, want);
    const wire::Hello h = Await(heard);
    EXPECT_EQ(h.Protocol, 1u);
    EXPECT_EQ(h.Client, "quernhold-go-test");
    EXPECT_EQ(h.Token, "");
    EXPECT_EQ(h.MaxBody, 0u);
    EXPECT_EQ(h.Window, 0u);
    EXPECT_FALSE(h.Challenge.has_value());
    EXPECT_TRUE(c.Close().ok());
    EXPECT_TRUE(c.Done().Fired());
  }
}

TEST(Handshake, GivenHelloFieldsGoOutUnchanged) {
  std::promise<wire::Hello> said;
  auto heard = said.get_future();
  Script server([&](Peer& p) {
    said.set_value(p.Handshake());
    (void)p.ReadEnd();
  });
  Conn c = server.Connect(
      {.Protocol = 3, .Client = "me", .Token = "t0k", .MaxBody = 4096, .Window = 65536, .Challenge = "c"});
  const wire::Hello h = Await(heard);
  EXPECT_EQ(h.Protocol, 3u);
  EXPECT_EQ(h.Client, "me");
  EXPECT_EQ(h.Token, "t0k");
  EXPECT_EQ(h.MaxBody, 4096u);
  EXPECT_EQ(h.Window, 65536u);
  EXPECT_EQ(h.Challenge, "c");
}

// Every way a server can answer a HELLO with something other than WELCOME:
// the handshake fails with the reason and closes the connection.
TEST(Handshake, Refusals) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> answer;
    std::string want;  // the error's text
  };
  std::string huge_header;
  wire::AppendHeader(huge_header, {.Length = kHandshakeMaxBody + 1, .Kind = wire::Kind::Welcome});
  std::string bad_kind;
  wire::AppendHeader(bad_kind, {.Kind = static_cast<wire::Kind>(99)});
  const Case cases[] = {
      {"goaway",
       [](Peer& p) { p.WriteMessage(wire::Kind::GoAway, 0, 0, wire::GoAway{"unauthenticated", "no token"}); },
       "unauthenticated: no token"},
      {"another kind", [](Peer& p) { p.Write(wire::Kind::Pong, 0, 0, Bytes(8)); },
       "client: a PONG where the WELCOME belongs"},
      {"welcome that does not decode", [](Peer& p) { p.Write(wire::Kind::Welcome, 0, 0, "\xc1"); }, ""},
      {"frame past the body before WELCOME", [huge_header](Peer& p) { p.WriteRaw(huge_header); },
       "protocol error: a WELCOME of 67108865 bytes, 67108864 agreed"},
      {"unknown kind", [bad_kind](Peer& p) { p.WriteRaw(bad_kind); }, "protocol error: a frame of kind 99"},
      {"closed", [](Peer& p) { p.Close(); }, "EOF"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::promise<Error> end;
    auto ended = end.get_future();
    Script server([&](Peer& p) {
      Frame hello = p.Read();
      EXPECT_EQ(hello.header.Kind, wire::Kind::Hello);
      tc.answer(p);
      end.set_value(p.ReadEnd());
    });
    Result<Conn> c = New(Context(), server.ClientEnd(), {});
    ASSERT_FALSE(c);
    if (!tc.want.empty()) {
      EXPECT_EQ(c.error().Text(), tc.want);
    }
    // The client closed its end: the server reads no more.
    const Error e = Await(ended);
    EXPECT_TRUE(e) << "the connection stays open";
  }
}

TEST(Handshake, GoAwayIsAWireError) {
  Script server([](Peer& p) {
    (void)p.Read();
    p.WriteMessage(wire::Kind::GoAway, 0, 0, wire::GoAway{"limit", "too many sessions"});
    (void)p.ReadEnd();
  });
  Result<Conn> c = New(Context(), server.ClientEnd(), {});
  ASSERT_FALSE(c);
  const wire::Error* e = As<wire::Error>(c.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "limit");
  EXPECT_EQ(e->Message, "too many sessions");
}

// A server that accepts and never answers holds the client only as long as
// the caller's context lasts; the connection is closed behind it.
TEST(Handshake, WaitForWelcomeEndsWithTheContext) {
  std::promise<Error> end;
  auto ended = end.get_future();
  // Under load the context may end before the client has written HELLO:
  // whatever arrives is read until the end.
  Script server([&](Peer& p) { end.set_value(p.ReadEnd()); });
  auto [ctx, cancel] = WithTimeout(Context(), 100ms);
  Result<Conn> c = New(ctx, server.ClientEnd(), {});
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrDeadlineExceeded)) << c.error().Text();
  EXPECT_TRUE(Is(Await(ended), ErrEOF));
}

TEST(Handshake, AnEndedContextRefusesAtOnce) {
  Script server([](Peer& p) { (void)p.ReadEnd(); });
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  Result<Conn> c = New(ctx, server.ClientEnd(), {});
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrCanceled));
}

TEST(Calls, RequestAndResponse) {
  std::promise<Frame> got;
  auto request = got.get_future();
  Script server([&](Peer& p) {
    p.Handshake();
    Frame f = p.Read();
    p.Answer(f.header.Stream, "answer");
    got.set_value(std::move(f));
    (void)p.ReadEnd();
  });
  Conn c = server.Connect();
  wire::Clock clock{.At = 42, .Advance = {}};
  Result<std::string> body = c.Call(Context(), 0x0102, clock);
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, "answer");
  const Frame f = Await(request);
  EXPECT_EQ(f.header.Kind, wire::Kind::Request);
  EXPECT_EQ(f.header.Flags, wire::kEnd);
  EXPECT_EQ(f.header.Method, 0x0102);
  EXPECT_EQ(f.header.Stream, 1u);
  std::string want;
  clock.Append(want);
  EXPECT_EQ(f.body, want);
}

TEST(Calls, ErrorResponseCarriesTheWireError) {
  Script server([&](Peer& p) {
    p.Handshake();
    Frame f = p.Read();
    p.Fail(f.header.Stream, {.Code = "not_found", .Message = "kv: no such key", .What = {{"key", "k1"}}});
    (void)p.ReadEnd();
  });
  Conn c = server.Connect();
  Result<Stream> s = c.Open(Context(), kPing, wire::Empty{}, true);
  ASSERT_TRUE(s);
  Result<std::string> r = s->Response(Context());
  ASSERT_FALSE(r);
  const wire::Error* e = As<wire::Error>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "not_found");
  EXPECT_EQ(e->Message, "kv: no such key");
  EXPECT_EQ(e->What.size(), 1u);
  EXPECT_EQ(r.error().Text(), "not_found: kv: no such key");
  Result<std::string> again = s->Response(Context());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "client: the stream has ended");
}

TEST(Calls, FramesOutOfPlace) {
  Script server([&](Peer& p) {
    p.Handshake();
    Frame a = p.Read();
    p.Write(wire::Kind::Data, wire::kEnd, a.header.Stream, "d");
    Frame b = p.Read();
    p.Write(wire::Kind::Response, 0, b.header.Stream, "head");
    p.Write(wire::Kind::Response, wire::kEnd, b.header.Stream, "again");
    (void)p.ReadEnd();
  });
  Conn c = server.Connect();
  Result<std::string> r = c.CallBody(Context(), kPing, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "client: a DATA where the RESPONSE belongs");
  Result<Stream> s = c.OpenBody(Context(), kPing, "", true);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Response(Context()));
  Result<Chunk> d = s->Next(Context());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "client: a RESPONSE where DATA belongs");
}

// The pages of two streams interleaved in one write, so that one reading
// round sorts them all, runs of one stream's frames among them: each frame
// reaches its own stream in order, and frames after a stream's END are
// dropped, not queued on it.
TEST(Calls, InterleavedPagesReachTheirOwnStreams) {
  Script server([&](Peer& p) {
    p.Handshake();
    const std::uint32_t a = p.Read().header.Stream;
    const std::uint32_t b = p.Read().header.Stream;
    std::string all;
    auto frame = [&](wire::Kind kind, wire::Flags flags, std::uint32_t stream, std::string_view body) {
      wire::AppendFrame(all, {.Kind = kind, .Flags = flags, .Stream = stream}, body);
    };
    frame(wire::Kind::Response, 0, a, "A");
    frame(wire::Kind::Data, 0, a, "a1");
    frame(wire::Kind::Data, 0, a, "a2");
    frame(wire::Kind::Response, 0, b, "B");
    frame(wire::Kind::Data, 0, b, "b1");
    frame(wire::Kind::Data, 0, a, "a3");
    frame(wire::Kind::Data, wire::kEnd, b, "b2");
    frame(wire::Kind::Data, wire::kEnd, a, "a4");
    frame(wire::Kind::Data, 0, a, "late");
    frame(wire::Kind::Data, 0, b, "late");
    p.WriteRaw(all);
    Frame c = p.Read();
    p.Answer(c.header.Stream, "C");
    (void)p.ReadEnd();
  });
  Conn c = server.Connect();
  Result<Stream> a = c.OpenBody(Context(), kPing, "", true);
  Result<Stream> b = c.OpenBody(Context(), kPing, "", true);
  ASSERT_TRUE(a && b);
  auto read_all = [](Stream& s) {
    std::string got;
    Result<std::string> r = s.Response(Context());
    if (!r) return r.error().Text();
    got = *r;
    for (;;) {
      Result<Chunk> d = s.Next(Context());
      if (!d) return got + " " + d.error().Text();
      got += " " + d->body;
      if (d->last) break;
    }
    Result<Chunk> after = s.Next(Context());
    return got + (after ? " " + after->body : " | " + after.error().Text());
  };
  EXPECT_EQ(read_all(*b), "B b1 b2 | client: the stream has ended");
  EXPECT_EQ(read_all(*a), "A a1 a2 a3 a4 | client: the stream has ended");
  Result<std::string> third = c.CallBody(Context(), kPing, "");
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(*third, "C");
}

// Ids run 1, 2, 3, ...; past the largest they wrap to 1, skipping 0 and any
// id still open.
TEST(Calls, StreamIDsWrapAndSkipOpenOnes) {
  std::promise<std::vector<std::uint32_t>> got;
  auto ids = got.get_future();
  Script server([&](Peer& p) {
    p.Handshake();
    std::vector<std::uint32_t> seen;
    for (int i = 0; i < 6; i++) seen.push_back(p.Read().header.Stream);
    got.set_value(seen);
    (void)p.ReadEnd();
  });
  Conn c = server.Connect();
  std::vector<Stream> open;
  for (int i = 0; i < 3; i++) open.push_back(*c.OpenBody(Context(), kPing, "", true));  // 1, 2, 3
  ConnTesting::SetNextStreamID(c, UINT32_MAX - 1);
  for (int i = 0; i < 3; i++) open.push_back(*c.OpenBody(Context(), kPing, "", true));
  EXPECT_EQ(Await(ids), (std::vector<std::uint32_t>{1, 2, 3, UINT32_MAX, 4, 5}));
}

// With InFlight streams open, Open fails at once and sends nothing; the
// credit its body took is given back, so failing opens never drain it. A
// stream whose final frame arrived no longer counts.
TEST(Calls, InFlightBoundRefusesWithoutLosingCredit) {
  wire::Welcome w = TestWelcome();
  w.InFlight = 2;
  w.ConnectionCredit = 100;
  std::promise<void> answer_first;
  auto first_answered = answer_first.get_future();
  std::promise<std::vector<Frame>> got;
  auto frames = got.get_future();
  Script server([&](Peer& p) {
    p.Handshake(w);
    Frame a = p.Read();
    Frame b = p.Read();
    Await(first_answered);
    p.Answer(a.header.Stream, "");
    Frame d = p.Read();
    got.set_value({a, b, d});
    (void)p.ReadEnd();
  });
  Conn c = server.Connect();
  Result<Stream> a = c.OpenBody(Context(), kPing, Bytes(40), true);
  Result<Stream> b = c.OpenBody(Context(), kPing, Bytes(40), true);
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 10; i++) {
    Result<Stream> refused = c.OpenBody(Context(), kPing, Bytes(20), true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "client: 2 streams in flight already");
  }
  answer_first.set_value();
  ASSERT_TRUE(a->Response(Context()));
  EXPECT_EQ(ConnTesting::OpenStreams(c), 1u);
  // 20 of the 100 bytes are left: the refused opens took none for good.
  auto [ctx, cancel] = WithTimeout(Context(), 5s);
  Result<Stream> d = c.OpenBody(ctx, kPing, Bytes(20), true);
  ASSERT_TRUE(d) << d.error().Text();
  const std::vector<Frame> seen = Await(frames);
  EXPECT_EQ(seen[2].header.Stream, 3u);
  EXPECT_EQ(seen[2].body.size(), 20u);
}

// REQUEST bodies come out of the connection credit: an Open waits while too
// little is left, until the server's CREDIT on stream 0, or its context.
TEST(FlowControl, ConnectionCreditPacesRequests) {
  wire::Welcome w = TestWelcome();
  w.ConnectionCredit = 10;
  std::promise<void> grant;
  auto granted = grant.get_future();
  Script server([&](Peer& p) {
    p.Handshake(w);
    (void)p.Read();
    Await(granted);
    std::string credit;
    wire::AppendCredit(credit, 0, 6);
    p.WriteRaw(credit);
    EXPECT_EQ(p.Read().body.size(), 8u);
    (void)p.ReadEnd();
  });
  Conn c = server.Connect();
  Result<Stream> first = c.OpenBody(Context(), kPing, Bytes(6), true);
  ASSERT_TRUE(first);
  {
    auto [ctx, cancel] = WithTimeout(Context(), 50ms);
    Result<Stream> waits = c.OpenBody(ctx, kPing, Bytes(8), true);
    ASSERT_FALSE(waits);
    EXPECT_TRUE(Is(waits.error(), ErrDeadlineExceeded));
  }
  grant.set_value();
  Result<Stream> goes = c.OpenBody(Context(), kPing, Bytes(8), true);
  EXPECT_TRUE(goes) << goes.error().Text();
}

TEST(FlowControl, RequestPastTheAgreedBodyIsRefusedHere) {
  wire::Welcome w = TestWelcome();
  w.MaxBody = 100;
  Script server([&](Peer& p) {
    p.Handshake(w);
    EXPECT_TRUE(Is(p.ReadEnd(), ErrEOF));  // nothing was sent
  });
  Conn c = server.Connect();
  Result<Stream> s = c.OpenBody(Context(), kPing, Bytes(101), true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "client: a request of 101 bytes, 100 agreed");
}

// A streamed answer of 256 KiB pieces with the default 2 MiB window: one
// CREDIT per 1 MiB read, but none for the last piece, though it completes
// the second MiB.
TEST(FlowControl, DownloadsRefundHalfAWindowAtATime) {
  constexpr int kPieces = 8;
  std::promise<std::vector<Frame>> got;
  auto credits = got.get_future();
  Script server([&](Peer& p) {
    p.Handshake();
    const std::uint32_t id = p.Read().header.Stream;
    p.Write(wire::Kind::Response, 0, id, "head");
    for (int i = 0; i < kPieces; i++)
      p.Write(wire::Kind::Data, i == kPieces - 1 ? wire::kEnd : 0, id, Bytes(256 * 1024));
    std::vector<Frame> seen{p.Read()};
    EXPECT_TRUE(Is(p.ReadEnd(), ErrEOF));
    for (Frame& f : p.skipped) seen.push_back(std::move(f));
    got.set_value(seen);
  });
  Conn c = server.Connect();
  Result<Stream> s = c.OpenBody(Context(), kPing, "", true);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->Response(Context()), "head");
  std::size_t total = 0;
  for (int i = 0; i < kPieces; i++) {
    Result<Chunk> d = s->Next(Context());
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_TRUE(d->refund.ok());
    EXPECT_EQ(d->last, i == kPieces - 1);
    total += d->body.size();
  }
  EXPECT_EQ(total, kPieces * 256u * 1024);
  Result<Chunk> after = s->Next(Context());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "client: the stream has ended");
  const std::uint32_t id = s->ID();
  ASSERT_TRUE(c.Close().ok());
  const std::vector<Frame> seen = Await(credits);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.Kind, wire::Kind::Credit);
  EXPECT_EQ(seen[0].header.Stream, id);
  EXPECT_EQ(wire::Granted(seen[0].body), 1u << 20);
}

// Uploads take from the stream's credit, wait for the server's CREDIT on the
// stream, and stop with the server's reason once it ends the stream.
TEST(FlowControl, UploadsTakeTheStreamCredit) {
  wire::Welcome w = TestWelcome();
  w.StreamCredit = 10;
  std::promise<void> grant;
  auto granted = grant.get_future();
  std::promise<std::vector<Frame>> got;
  auto frames = got.get_future();
  Script server([&](Peer& p) {
    p.Handshake(w);
    Frame req = p.Read();
    Frame first = p.Read();
    Await(granted);
    std::string credit;
    wire::AppendCredit(credit, req.header.Stream, 10);
    p.WriteRaw(credit);
    Frame second = p.Read();
    p.Fail(req.header.Stream, {.Code = "too_large", .Message = "enough"});
    got.set_value({req, first, second});
    (void)p.ReadEnd();
  });
  Conn c = server.Connect();
  Result<Stream> s = c.OpenBody(Context(), 0x0301, "put", false);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Send(Context(), Bytes(10), false).ok());
  {
    auto [ctx, cancel] = WithTimeout(Context(), 50ms);
    EXPECT_TRUE(Is(s->Send(ctx, Bytes(1), false), ErrDeadlineExceeded));
  }
  grant.set_value();
  ASSERT_TRUE(s->Send(Context(), Bytes(4), false).ok());
  const std::vector<Frame> seen = Await(frames);
  EXPECT_EQ(seen[0].header.Flags, 0);
  EXPECT_EQ(seen[1].header.Kind, wire::Kind::Data);
  EXPECT_EQ(seen[2].body.size(), 4u);
  Result<std::string> r = s->Response(Context());
  ASSERT_FALSE(r);
  // The server's end closes the upload with its reason.
  const Error e = s->Send(Context(), Bytes(1), true);
  EXPECT_EQ(e.Text(), "too_large: enough");
  // A stream opened with END has no upload.
  Result<Stream> ended = c.OpenBody(Context(), kPing, "", true);
  EXPECT_FALSE(ended->Send(Context(), "x", true).ok());
}

TEST(FlowControl, CreditsThatChangeNothing) {
  std::promise<void> sent;
  auto done = sent.get_future();
  Script server([&](Peer& p) {
    p.Handshake();
    Frame a = p.Read();
    std::string credits;
    wire::AppendCredit(credits, a.header.Stream, 1000);  // a stream opened with END
    wire::AppendCredit(credits, 77, 1000);               // no such stream
    p.WriteRaw(credits);
    p.Write(wire::Kind::Response, wire::kEnd, 78, "stray");  // no such stream: dropped
    p.Write(wire::Kind::Data, 0, 79, "stray");
    p.Answer(a.header.Stream, "ok");
    sent.set_value();
    (void)p.ReadEnd();
  });
  Conn c = server.Connect();
  Result<std::string> r = c.CallBody(Context(), kPing, "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "ok");
  Await(done);
  EXPECT_FALSE(c.Done().Fired());
}

TEST(Connection, PingIsAnsweredWithItsBody) {
  std::promise<Frame> got;
  auto pong = got.get_future();
  Script server([&](Peer& p) {
    p.Handshake();
    p.Write(wire::Kind::Pong, 0, 0, Bytes(8, 'p'));  // ignored
    p.Write(wire::Kind::Ping, 0, 0, "12345678");
    got.set_value(p.Read());
    (void)p.ReadEnd();
  });
  Conn c = server.Connect();
  const Frame f = Await(pong);
  EXPECT_EQ(f.header.Kind, wire::Kind::Pong);
  EXPECT_EQ(f.header.Stream, 0u);
  EXPECT_EQ(f.body, "12345678");
  EXPECT_FALSE(c.Done().Fired());
}

// A watched connection ends once the server has sent nothing, not even the
// PONG to its PING, for the time given; a server that answers its PINGs
// keeps it through a call longer than that. The caller here waits in a read
// of its own (its context never ends), which the end must wake too.
TEST(Connection, WatchedSilenceEndsItAndPongsKeepIt) {
  {
    std::promise<std::vector<Frame>> read;
    auto heard = read.get_future();
    Script server([&](Peer& p) {
      p.Handshake();
      (void)p.ReadEnd();  // answers nothing
      read.set_value(std::move(p.skipped));
    });
    Conn c = server.Connect();
    c.WatchSilence(1s);
    Result<std::string> r = c.Call(Context(), kPing, wire::Empty{});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrSilent));
    EXPECT_EQ(r.error().Text(), "client: the connection ended: the server sent nothing for 1s, not even a PONG");
    EXPECT_TRUE(c.Done().Fired());
    EXPECT_TRUE(c.Close().ok());
    const std::vector<Frame> frames = Await(heard);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].header.Kind, wire::Kind::Request);
    EXPECT_EQ(frames[1].header.Kind, wire::Kind::Ping);
  }
  {
    std::promise<int> answered;
    auto pongs = answered.get_future();
    Script server([&](Peer& p) {
      p.Handshake();
      const Frame request = p.Read();
      int n = 0;
      for (const auto until = std::chrono::steady_clock::now() + 2500ms; std::chrono::steady_clock::now() < until;) {
        const Frame f = p.Read();
        if (f.header.Kind != wire::Kind::Ping) continue;
        p.Write(wire::Kind::Pong, 0, 0, f.body);
        n++;
      }
      p.Answer(request.header.Stream, "late");
      answered.set_value(n);
      (void)p.ReadEnd();
    });
    Conn c = server.Connect();
    c.WatchSilence(1s);
    Result<std::string> r = c.Call(Context(), kPing, wire::Empty{});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, "late");
    EXPECT_GE(Await(pongs), 2);
    EXPECT_FALSE(c.Done().Fired());
  }
}

// After a GOAWAY the open streams finish; new ones are refused with its code
// and message.
TEST(Connection, GoAwayLetsOpenStreamsFinish) {
  std::promise<void> said;
  auto gone = said.get_future();
  std::promise<void> go_on;
  auto answer = go_on.get_future();
  Script server([&](Peer& p) {
    p.Handshake();
    Frame a = p.Read();
    p.WriteMessage(wire::Kind::GoAway, 0, 0, wire::GoAway{"unavailable", "the server is closing"});
    // Frames are handled in order: once the PONG is back, so is the GOAWAY.
    p.Write(wire::Kind::Ping, 0, 0, Bytes(8));
    EXPECT_EQ(p.Read().header.Kind, wire::Kind::Pong);
    said.set_value();
    Await(answer);
    p.Answer(a.header.Stream, "late");
    (void)p.ReadEnd();
  });
  Conn c = server.Connect();
  Result<Stream> s = c.OpenBody(Context(), kPing, "", true);
  ASSERT_TRUE(s);
  Await(gone);
  Result<Stream> refused = c.OpenBody(Context(), kPing, "", true);
  ASSERT_FALSE(refused);
  const wire::Error* e = As<wire::Error>(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "unavailable");
  EXPECT_EQ(e->Message, "the server is closing");
  go_on.set_value();
  Result<std::string> r = s->Response(Context());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "late");
}

// When the server drops the connection, each open stream yields what was
// queued and then the connection's end; Done fires and Open fails.
TEST(Connection, ServerDropEndsEveryStream) {
  std::promise<void> opened;
  auto both_open = opened.get_future();
  Script server([&](Peer& p) {
    p.Handshake();
    Frame a = p.Read();
    Frame b = p.Read();
    Await(both_open);
    p.Write(wire::Kind::Response, 0, a.header.Stream, "head");
    p.Write(wire::Kind::Data, 0, a.header.Stream, "piece");
    p.Close();
  });
  Conn c = server.Connect();
  Result<Stream> a = c.OpenBody(Context(), kPing, "", true);
  Result<Stream> b = c.OpenBody(Context(), kPing, "", true);
  opened.set_value();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a->Response(Context()), "head");
  EXPECT_EQ(a->Next(Context())->body, "piece");
  Result<Chunk> end = a->Next(Context());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "client: the connection ended: EOF");
  EXPECT_TRUE(Is(end.error(), ErrEOF));
  Result<std::string> rb = b->Response(Context());
  ASSERT_FALSE(rb);
  EXPECT_TRUE(Is(rb.error(), ErrEOF));
  EXPECT_TRUE(c.Done().Wait(Context()).ok());
  Result<Stream> late = c.OpenBody(Context(), kPing, "", true);
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrEOF));
}

// Frames no server sends, or frames past the agreed body, end the
// connection with the reason.
TEST(Connection, ProtocolBreachesEndIt) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> breach;
    std::string want;
  };
  std::string big;
  wire::AppendHeader(big, {.Length = (1 << 20) + 1, .Kind = wire::Kind::Data, .Stream = 1});
  const Case cases[] = {
      {"request without a method", [](Peer& p) { p.Write(wire::Kind::Request, 0, 1, ""); },
       "client: the connection ended: protocol error: a REQUEST without a method on stream 1"},
      {"request",
       [](Peer& p) {
         std::string frame;
         wire::AppendHeader(frame, {.Kind = wire::Kind::Request, .Method = 5, .Stream = 2});
         p.WriteRaw(frame);
       },
       "client: the connection ended: client: a REQUEST from the server"},
      {"hello", [](Peer& p) { p.Write(wire::Kind::Hello, 0, 0, ""); },
       "client: the connection ended: client: a HELLO from the server"},
      {"cancel", [](Peer& p) { p.Write(wire::Kind::Cancel, 0, 3, ""); },
       "client: the connection ended: client: a CANCEL from the server"},
      {"past the agreed body", [big](Peer& p) { p.WriteRaw(big); },
       "client: the connection ended: protocol error: a DATA of 1048577 bytes, 1048576 agreed"},
      {"goaway that does not decode", [](Peer& p) { p.Write(wire::Kind::GoAway, 0, 0, "\xc1"); }, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Script server([&](Peer& p) {
      p.Handshake();
      (void)p.Read();
      tc.breach(p);
      (void)p.ReadEnd();
    });
    Conn c = server.Connect();
    // The breach may end the connection before Open has returned.
    Result<std::string> r = c.CallBody(Context(), kPing, "");
    ASSERT_FALSE(r);
    if (!tc.want.empty()) {
      EXPECT_EQ(r.error().Text(), tc.want);
    }
    EXPECT_EQ(c.Done().Wait(Context()).ok(), true);
  }
}

// A peer that stops reading fills the socket and the writer's queue; callers
// then wait in Open, and Close frees them.
TEST(Connection, CloseFreesCallersBlockedOnASilentPeer) {
  wire::Welcome w = TestWelcome();
  w.ConnectionCredit = UINT32_MAX;
  std::promise<void> stop;
  auto stopped = stop.get_future();
  Script server([&](Peer& p) {
    p.Handshake(w);
    Await(stopped);  // reads nothing until the client closed
  });
  Conn c = server.Connect();
  std::promise<Error> last;
  auto blocked = last.get_future();
  std::thread caller([&] {
    for (;;) {
      Result<Stream> s = c.OpenBody(Context(), kPing, Bytes(1 << 20), true);
      if (!s) {
        last.set_value(s.error());
        return;
      }
    }
  });
  // The caller fills the socket's buffer and then the writer's 4 MiB.
  EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(c.Close().ok());
  EXPECT_TRUE(Await(blocked));
  caller.join();
  stop.set_value();
}

// The client closes its sending side; the server still answers.
TEST(Connection, CloseWriteStillReadsAnswers) {
  Script server([&](Peer& p) {
    p.Handshake();
    Frame a = p.Read();
    EXPECT_TRUE(Is(p.ReadEnd(), ErrEOF));
    p.Answer(a.header.Stream, "after");
  });
  Conn c = server.Connect();
  Result<Stream> s = c.OpenBody(Context(), kPing, "", true);
  ASSERT_TRUE(s);
  ASSERT_TRUE(c.CloseWrite().ok());
  Result<std::string> r = s->Response(Context());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "after");
}

// Cancel sends CANCEL once; the stream still reads the server's final frame.
// A stream dropped before its end is cancelled too.
TEST(Connection, CancelAsksTheServerToStop) {
  std::promise<std::vector<Frame>> got;
  auto frames = got.get_future();
  Script server([&](Peer& p) {
    p.Handshake();
    Frame a = p.Read();
    Frame cancel = p.Read();
    p.Fail(a.header.Stream, {.Code = "cancelled", .Message = "the client cancelled the stream"});
    Frame b = p.Read();
    Frame dropped = p.Read();
    got.set_value({a, cancel, b, dropped});
    (void)p.ReadEnd();
  });
  Conn c = server.Connect();
  Result<Stream> s = c.OpenBody(Context(), kPing, "", true);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Cancel().ok());
  EXPECT_TRUE(s->Cancel().ok());  // once only on the wire
  Result<std::string> r = s->Response(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(As<wire::Error>(r.error())->Code, "cancelled");
  EXPECT_TRUE(s->Cancel().ok());  // ended: nothing to cancel
  { Result<Stream> b = c.OpenBody(Context(), kPing, "", true); }
  const std::vector<Frame> seen = Await(frames);
  EXPECT_EQ(seen[1].header.Kind, wire::Kind::Cancel);
  EXPECT_EQ(seen[1].header.Stream, seen[0].header.Stream);
  EXPECT_EQ(seen[3].header.Kind, wire::Kind::Cancel);
  EXPECT_EQ(seen[3].header.Stream, seen[2].header.Stream);
}

// A peer that shut its reading side makes writes fail with an error, never
// with a signal that would end the process.
TEST(Connection, WritesToAPeerThatStoppedReadingFailWithoutASignal) {
  std::promise<void> shut;
  auto reading_shut = shut.get_future();
  std::promise<void> finish;
  auto finished = finish.get_future();
  int server_fd = -1;
  auto [client, server] = SocketPair();
  server_fd = server;
  std::thread t([&] {
    Peer p(SocketStream(::dup(server_fd)));
    p.Handshake();
    ::shutdown(server_fd, SHUT_RD);
    shut.set_value();
    Await(finished);
  });
  Result<Conn> c = New(Context(), SocketStream(client), {});
  ASSERT_TRUE(c);
  Await(reading_shut);
  Result<Stream> s = c->OpenBody(Context(), kPing, Bytes(100), true);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("broken pipe"), std::string::npos) << s.error().Text();
  finish.set_value();
  t.join();
  ::close(server_fd);
}

// A socket stream's read into two parts takes what is there into the first
// part, then on into the second, in one receive; a short arrival fills the
// first part only as far as it goes; the peer's close is the end.
TEST(Connection, SocketReadPartsFillsTheFirstPartThenTheSecond) {
  auto [client, server] = SocketPair();
  std::unique_ptr<ByteStream> stream = SocketStream(client);
  char first[6], then[8];
  ASSERT_EQ(::write(server, "abcdefghij", 10), 10);
  Result<std::size_t> n = stream->ReadParts(first, then);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 10u);
  EXPECT_EQ(std::string_view(first, 6), "abcdef");
  EXPECT_EQ(std::string_view(then, 4), "ghij");
  ASSERT_EQ(::write(server, "xyz", 3), 3);
  n = stream->ReadParts(first, then);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(std::string_view(first, *n), "xyz");
  ::close(server);
  n = stream->ReadParts(first, then);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().Text();
}

// The connection runs over any byte stream, such as a server's standard
// input and output.
TEST(Connection, OverADescriptorPair) {
  int to_server[2], from_server[2];
  ASSERT_EQ(::pipe2(to_server, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_server, O_CLOEXEC), 0);
  std::thread server([&] {
    Peer p(DescriptorPair(to_server[0], from_server[1]));
    p.Handshake();
    Frame a = p.Read();
    EXPECT_TRUE(Is(p.ReadEnd(), ErrEOF));  // CloseWrite closes the pipe
    p.Answer(a.header.Stream, "over pipes");
  });
  {
    Result<Conn> c = New(Context(), DescriptorPair(from_server[0], to_server[1]), {});
    ASSERT_TRUE(c) << c.error().Text();
    Result<Stream> s = c->OpenBody(Context(), kPing, "", true);
    ASSERT_TRUE(s);
    ASSERT_TRUE(c->CloseWrite().ok());
    EXPECT_EQ(*s->Response(Context()), "over pipes");
  }
  server.join();
}

}  // namespace
}  // namespace quernhold::server::internal::client
