#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <map>
#include <set>

#include "quernhold/server/errors.h"
#include "quernhold/server/methods.h"
#include "quernhold/server/session.h"
#include "quernhold/server/test_handlers.h"
#include "quernhold/server/test_peer.h"
#include "quernhold/server/wire/server_messages.h"

namespace quernhold::server::testing {
namespace {

class Session : public GatedFixture {
 protected:
  void StartWithHandlers() {
    for (auto [m, h] : {std::pair{kEcho, &Echo}, {kBlock, &Block}, {kDownload, &Download}, {kUpload, &Upload},
                        {kPanic, &Panic}, {kSilent, &Silent}, {kItemFirst, &ItemFirst}, {kSized, &Sized},
                        {kFollow, &Follow}, {kWaitEnd, &WaitEnd}})
      Handle(m, h);
    Start();
  }
  std::shared_ptr<detail::Session> OnlySession() {
    auto all = server_->state().Sessions();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? nullptr : all[0];
  }
};

// The failure frame of a stream: kind, flags and its Error.
void ExpectFailure(const std::optional<Frame>& f, wire::Kind kind, const std::string& code, const std::string& message) {
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->h.Kind, kind);
  EXPECT_EQ(f->h.Flags, wire::kEnd | wire::kError);
  const wire::Error e = f->AsError();
  EXPECT_EQ(e.Code, code);
  EXPECT_EQ(e.Message, message);
}

TEST_F(Session, AMethodTheServerLacksIsAnsweredAndTheConnectionGoesOn) {
  StartWithHandlers();
  Peer p = Admin();
  struct Case {
    wire::Method m;
    const char* message;
  };
  std::uint32_t id = 1;
  for (const Case& c : {Case{0x0700, "method 0x0700, which this server does not have"},
                        Case{0x0114, "method 0x0114, which this server does not have"},
                        Case{0x0000, "method 0x0000, which this server does not have"},
                        Case{0x0199, "method 0x0199, which this server does not have"}}) {
    if (c.m == 0) {  // a REQUEST must have a method: the frame rules refuse it before any table
      continue;
    }
    p.Request(c.m, id, wire::Empty{});
    ExpectFailure(p.ReadStream(id), wire::Kind::Response, "unimplemented", c.message);
    id++;
  }
  ExpectServing(p, id);
}

TEST_F(Session, FieldsAHandlerDoesNotKnowAreAnsweredUnimplemented) {
  options_.Version = "2.0.1";
  StartWithHandlers();
  Peer p = Admin();
  // The stop method's request is Empty: any field is one it does not know.
  p.Request(detail::method::kStop, 1, Raw{"\x81\x09\x01"});
  auto f = p.ReadStream(1);
  ExpectFailure(f, wire::Kind::Response, "unimplemented",
                "the request's field 9, which this server, 2.0.1, does not know");
  EXPECT_EQ(f->AsError().What, (wire::NameMap{{"field", "9"}}));
  p.Request(detail::method::kStop, 2, Raw{"\x82\x09\x01\x0c\xc0"});
  f = p.ReadStream(2);
  ExpectFailure(f, wire::Kind::Response, "unimplemented",
                "the request's fields 9,12, which this server, 2.0.1, does not know");
  EXPECT_EQ(f->AsError().What, (wire::NameMap{{"field", "9,12"}}));
}

TEST_F(Session, AFailingHandlerIsAnsweredAndTheNextRequestServed) {
  StartWithHandlers();
  Peer p = Admin();
  p.Request(kPanic, 1, wire::Empty{});
  ExpectFailure(p.ReadStream(1), wire::Kind::Response, "internal", "internal error: a handler panicked");
  auto panicked = log_->Find("a handler panicked");
  ASSERT_TRUE(panicked.has_value());
  EXPECT_EQ(panicked->Text("method"), "0x0105");
  EXPECT_EQ(panicked->Text("panic"), "boom");
  EXPECT_FALSE(panicked->Text("stack").value_or("").empty());

  p.Request(kSilent, 2, wire::Empty{});
  ExpectFailure(p.ReadStream(2), wire::Kind::Response, "internal",
                "server: a handler returned without answering its stream");
  p.Request(kItemFirst, 3, wire::Empty{});
  ExpectFailure(p.ReadStream(3), wire::Kind::Response, "internal",
                "server: DATA before the RESPONSE that begins its download");
  ExpectServing(p, 4);
}

// Breaches of the protocol after the handshake end the connection with
// GOAWAY "protocol" and the reason.
TEST_F(Session, ABreachEndsTheConnectionWithItsReason) {
  StartWithHandlers();
  struct Case {
    const char* name;
    std::function<void(Peer&)> send;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a HELLO", [](Peer& p) { p.Send({.Kind = wire::Kind::Hello}, "\x80"); },
       "protocol error: a HELLO from a client"},
      {"a RESPONSE", [](Peer& p) { p.Send({.Kind = wire::Kind::Response, .Stream = 1}, "\x80"); },
       "protocol error: a RESPONSE from a client"},
      {"a GOAWAY", [](Peer& p) { p.Send({.Kind = wire::Kind::GoAway}, "\x80"); },
       "protocol error: a GOAWAY from a client"},
      {"a connection CREDIT", [](Peer& p) { p.Credit(0, 100); },
       "protocol error: a client's CREDIT for the connection, which only the server grants"},
      {"a stream in use",
       [](Peer& p) {
         p.Request(kBlock, 5, wire::Empty{});
         p.Request(kBlock, 5, wire::Empty{});
       },
       "protocol error: a REQUEST on stream 5, which is in use"},
      {"an empty DATA without END",
       [](Peer& p) {
         p.Request(kUpload, 3, wire::Empty{}, false);
         p.Data(3, "", false);
       },
       "protocol error: an empty DATA that does not end stream 3"},
      {"DATA with ERROR", [](Peer& p) { p.Send({.Kind = wire::Kind::Data, .Flags = 3, .Stream = 3}, "\x80"); },
       "protocol error: DATA with ERROR from a client on stream 3; it cancels"},
      {"DATA on a stream whose REQUEST ended",
       [](Peer& p) {
         p.Request(kBlock, 4, wire::Empty{});
         p.Data(4, "x", true);
       },
       "protocol error: DATA on stream 4, whose REQUEST ended the client's side"},
      {"DATA after END",
       [](Peer& p) {
         p.Request(kBlock, 6, wire::Empty{}, false);
         p.Data(6, "x", true);
         p.Data(6, "y", true);
       },
       "protocol error: DATA after the END of stream 6"},
  };
  for (const Case& c : cases) {
    Peer p = Admin();
    c.send(p);
    auto f = p.ReadKind(wire::Kind::GoAway);
    ASSERT_TRUE(f.has_value()) << c.name;
    EXPECT_EQ(f->AsError().Code, "protocol") << c.name;
    EXPECT_EQ(f->AsError().Message, c.message) << c.name;
    EXPECT_TRUE(p.Closed()) << c.name;
  }
}

TEST_F(Session, StreamsInFlightAreBoundedAndAnEndedStreamsIdIsFree) {
  StartWithHandlers();
  Peer p = Admin();
  p.Request(kEcho, 7, Raw{"a"});
  ASSERT_TRUE(p.ReadStream(7).has_value());
  p.Request(kEcho, 7, Raw{"b"});  // its answer ended: the id is free again
  auto f = p.ReadStream(7);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->body, "b");

  for (std::uint32_t id = 1; id <= 256; id++) p.Request(kBlock, id + 100, wire::Empty{});
  AwaitEntered(256);
  EXPECT_EQ(OnlySession()->WorkersStarted(), 256);
  p.Request(kBlock, 1000, wire::Empty{});
  f = p.ReadKind(wire::Kind::GoAway);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->AsError().Message, "protocol error: a REQUEST past the 256 streams in flight");
}

// A breach ends the connection with GOAWAY as its very last frame, even
// when every open stream fails its answer at that moment: no stream's late
// frame may close the connection before the GOAWAY is out.
TEST_F(Session, ABreachsGoAwayIsTheLastFrameWhileEveryStreamFails) {
  StartWithHandlers();
  for (int round = 0; round < 12; round++) {
    SCOPED_TRACE(round);
    Peer p = Admin({.Window = 4096});
    // 256 downloads, each with one item sent and the next waiting for credit.
    for (std::uint32_t id = 1; id <= 256; id++) p.Request(kDownload, id, Raw{"4 3000"});
    for (int seen = 0; seen < 512;) {
      auto f = p.Read();
      ASSERT_TRUE(f.has_value());
      if (f->h.Kind == wire::Kind::Response || f->h.Kind == wire::Kind::Data) seen++;
    }
    p.Request(kEcho, 1000, Raw{"one too many"});
    std::optional<Frame> last;
    for (;;) {
      auto f = p.Read();
      if (!f) break;
      if (f->h.Kind == wire::Kind::GoAway) p.CloseWrite();  // no lingering for it
      last = std::move(f);
    }
    ASSERT_TRUE(last.has_value());
    ASSERT_EQ(last->h.Kind, wire::Kind::GoAway) << "the last frame is " << wire::String(last->h.Kind);
    EXPECT_EQ(last->AsError().Code, "protocol");
    EXPECT_EQ(last->AsError().Message, "protocol error: a REQUEST past the 256 streams in flight");
  }
}

TEST_F(Session, TheWorkerPoolGrowsToTheRequestsInFlightAndKeepsItsWorkers) {
  StartWithHandlers();
  Peer p = Admin();
  for (std::uint32_t id = 1; id <= 10; id++) p.Request(kBlock, id, wire::Empty{});
  AwaitEntered(10);
  auto session = OnlySession();
  EXPECT_EQ(session->WorkersStarted(), 10);
  gate_.open.Fire();
  for (int answers = 0; answers < 10; answers++) ASSERT_TRUE(p.ReadKind(wire::Kind::Response).has_value());
  // One at a time afterwards: the same workers serve.
  for (std::uint32_t id = 11; id <= 30; id++) {
    p.Request(kEcho, id, Raw{"x"});
    ASSERT_TRUE(p.ReadStream(id).has_value());
  }
  EXPECT_EQ(session->WorkersStarted(), 10);
}

// A quick call (the clock's) is answered by the reader while no worker is
// busy, and by a worker while one is, so a held call never delays it.
TEST_F(Session, AQuickCallRunsOnTheReaderOnlyWhileNoWorkerIsBusy) {
  StartWithHandlers();
  Peer p = Admin();
  for (std::uint32_t id = 1; id <= 3; id++) {
    p.Request(detail::method::kClock, id, wire::Clock{});
    ASSERT_TRUE(p.ReadStream(id).has_value());
  }
  auto session = OnlySession();
  EXPECT_EQ(session->WorkersStarted(), 0);
  p.Request(kBlock, 10, wire::Empty{});
  AwaitEntered(1);
  p.Request(detail::method::kClock, 11, wire::Clock{});
  auto f = p.ReadStream(11);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->h.Kind, wire::Kind::Response);
  EXPECT_EQ(session->WorkersStarted(), 2);
  gate_.open.Fire();
  ASSERT_TRUE(p.ReadStream(10).has_value());
}

// Answers go out as their calls finish, a held call's after a later quick
// one's: a pipelining peer reads each stream's answer whatever their order.
TEST_F(Session, PipelinedAnswersComeAsTheyFinishAndAreReadByStream) {
  StartWithHandlers();
  Peer p = Admin();
  p.Request(kBlock, 1, wire::Empty{});
  AwaitEntered(1);
  p.Request(kEcho, 2, Raw{"second"});
  // Stream 2's answer is on the connection before stream 1's is written.
  pollfd in{p.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&in, 1, 10'000), 1);
  gate_.open.Fire();
  auto first = p.ReadStream(1);  // stream 2's answer is read on the way
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->h.Flags, wire::kEnd);
  auto second = p.ReadStream(2);
  ASSERT_TRUE(second.has_value()) << "stream 2's answer, read before stream 1's, was dropped";
  EXPECT_EQ(second->body, "second");
}

TEST_F(Session, FramesForStreamsThatAreGoneAreDroppedAndPingsAnswered) {
  StartWithHandlers();
  Peer p = Admin();
  p.Request(kEcho, 1, Raw{"x"});
  ASSERT_TRUE(p.ReadStream(1).has_value());
  p.Data(1, std::string(1000, 'd'), true);  // stream 1 has ended
  p.Cancel(99);
  p.Credit(98, 1000);
  p.Send({.Kind = wire::Kind::Ping}, "12345678");
  auto f = p.ReadKind(wire::Kind::Pong);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->body, "12345678");
  p.Send({.Kind = wire::Kind::Pong}, "abcdefgh");  // a PONG nobody asked for is read and dropped
  p.Request(kEcho, 2, Raw{"alive"});
  f = p.ReadStream(2);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->body, "alive");
}

TEST_F(Session, ASilentClientIsPingedThenDisconnectedUnlessItAnswers) {
  limits_.silence = 400ms;
  StartWithHandlers();
  Peer quiet = Admin();
  Peer polite = Admin();
  // Answering every PING keeps a connection for good.
  std::atomic<bool> closed{false};
  std::jthread answering([&] {
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
      bool timed_out = false;
      auto f = polite.Read(20ms, &timed_out);
      if (!f && !timed_out) closed = true;
      if (!f) continue;
      if (f->h.Kind == wire::Kind::Ping) polite.Send({.Kind = wire::Kind::Pong}, f->body);
    }
  });
  auto ping = quiet.Read(5s);
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->h.Kind, wire::Kind::Ping);
  EXPECT_EQ(ping->body, std::string(8, '\0'));
  EXPECT_TRUE(quiet.Closed(5s)) << "still connected after its silence";
  answering.join();
  EXPECT_FALSE(closed.load()) << "closed although it answered";
  ExpectServing(polite, 1);
}

TEST_F(Session, AClientThatHalfClosesGetsEveryAnswer) {
  StartWithHandlers();
  Peer p = Admin();
  p.Request(kBlock, 1, wire::Empty{});
  p.Request(kEcho, 2, Raw{"two"});
  p.Request(kSized, 3, Raw{"5000"});
  AwaitEntered(1);
  p.CloseWrite();
  std::this_thread::sleep_for(50ms);
  gate_.open.Fire();
  std::set<std::uint32_t> answered;
  for (;;) {
    auto f = p.Read();
    if (!f) break;
    if (f->h.Kind == wire::Kind::Response) {
      EXPECT_EQ(f->h.Flags, wire::kEnd) << "stream " << f->h.Stream;
      answered.insert(f->h.Stream);
    }
  }
  EXPECT_EQ(answered, (std::set<std::uint32_t>{1, 2, 3}));
}

// The end of the client's input counts as its going away: a download in
// progress is cut off with a failure frame, a following handler ends.
TEST_F(Session, TheEndOfTheClientsInputCutsStreams) {
  StartWithHandlers();
  Peer p = Admin({.Window = 1000});
  p.Request(kDownload, 1, Raw{"10 500"});  // 5000 bytes, 1000 granted
  p.Request(kFollow, 2, wire::Empty{});
  AwaitEntered(1);
  int items = 0;
  for (int begun = 0; begun < 2 || items < 2;) {
    auto f = p.Read();
    ASSERT_TRUE(f.has_value());
    if (f->h.Kind == wire::Kind::Response) begun++;
    if (f->h.Kind == wire::Kind::Data && f->h.Stream == 1) items++;
  }
  p.CloseWrite();
  std::map<std::uint32_t, Frame> last;
  for (;;) {
    auto f = p.Read();
    if (!f) break;
    if (f->h.Flags & wire::kEnd) last[f->h.Stream] = *f;
  }
  ASSERT_TRUE(last.contains(1));
  ExpectFailure(last[1], wire::Kind::Data, "internal", "the client went away: EOF");
  ASSERT_TRUE(last.contains(2));
  EXPECT_EQ(last[2].h.Flags, wire::kEnd | wire::kError);
  EXPECT_EQ(gate_.ended.load(), 1);
  EXPECT_TRUE(Is(gate_.last, detail::errClientGone)) << gate_.last.Text();
}

TEST_F(Session, ConsumedBodiesComeBackAsOneCreditPerHalfWindow) {
  StartWithHandlers();
  Peer p = Admin();
  // Four bodies of 1,048,600 bytes: 4,194,400 in all, past half the window.
  const std::string body(1'048'600, 'b');
  for (std::uint32_t id = 1; id <= 4; id++) p.Request(kUpload, id, Raw{body}, false);
  for (std::uint32_t id = 1; id <= 4; id++) p.Data(id, "", true);
  std::vector<std::uint32_t> credits;
  int answers = 0;
  while (answers < 4) {
    auto f = p.Read();
    ASSERT_TRUE(f.has_value());
    if (f->h.Kind == wire::Kind::Response) answers++;
    if (f->h.Kind == wire::Kind::Credit) {
      EXPECT_EQ(f->h.Stream, 0u);
      credits.push_back(wire::Granted(f->body));
    }
  }
  // The last settle's refund may follow its answer.
  while (credits.empty()) {
    auto f = p.ReadKind(wire::Kind::Credit, 5s);
    ASSERT_TRUE(f.has_value()) << "no CREDIT";
    credits.push_back(wire::Granted(f->body));
  }
  EXPECT_EQ(credits, (std::vector<std::uint32_t>{4 * 1'048'600}));
}

}  // namespace
}  // namespace quernhold::server::testing
