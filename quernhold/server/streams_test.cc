#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "quernhold/server/errors.h"
#include "quernhold/server/test_handlers.h"
#include "quernhold/server/test_peer.h"

namespace quernhold::server::testing {
namespace {

class Streams : public GatedFixture {
 protected:
  void StartWithHandlers() {
    for (auto [m, h] : {std::pair{kDownload, &Download}, {kUpload, &Upload}, {kSized, &Sized}, {kHold, &Hold},
                        {kEcho, &Echo}, {kBlock, &Block}, {kGathered, &Gathered}, {kGatherCut, &GatherCut}})
      Handle(m, h);
    Start();
  }};

// The DATA frames a download sends until none comes within patience or the
// one with END: how many came before it, whether it came, and its body.
struct Items {
  int n = 0;
  bool ended = false;
  std::string last;
};
Items ItemsWithin(Peer& p, std::chrono::milliseconds patience, const std::function<void(const Frame&)>& item = {}) {
  Items got;
  for (;;) {
    bool timed_out = false;
    auto d = p.Read(patience, &timed_out);
    if (!d) {
      EXPECT_TRUE(timed_out);
      return got;
    }
    EXPECT_EQ(d->h.Kind, wire::Kind::Data);
    if (d->h.Flags & wire::kEnd) {
      EXPECT_EQ(d->h.Flags, wire::kEnd);
      got.ended = true;
      got.last = d->body;
      return got;
    }
    EXPECT_EQ(d->h.Flags, 0);
    if (item) item(*d);
    got.n++;
  }
}

wire::Error ErrorOf(const std::optional<Frame>& f) {
  EXPECT_TRUE(f.has_value());
  if (!f) return {};
  EXPECT_EQ(f->h.Flags, wire::kEnd | wire::kError);
  return f->AsError();
}

TEST_F(Streams, AnAnswerHoldsAtMostTheAgreedBody) {
  StartWithHandlers();
  Peer p = Admin({.MaxBody = 1000});
  p.Request(kSized, 1, Raw{"1000"});
  auto f = p.ReadStream(1);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->h.Flags, wire::kEnd);
  EXPECT_EQ(f->body.size(), 1000u);

  p.Request(kSized, 2, Raw{"1001"});
  f = p.ReadStream(2);
  EXPECT_EQ(f->h.Kind, wire::Kind::Response);
  const wire::Error e = ErrorOf(f);
  EXPECT_EQ(e.Code, "limit");
  EXPECT_EQ(e.Message, "resource limit: an answer of 1001 bytes, past the 1000 a body holds");

  // Inside a download, the item that does not fit ends it after those that
  // went out.
  p.Request(kDownload, 3, Raw{"1 1001"});
  f = p.ReadStream(3);
  EXPECT_EQ(f->h.Kind, wire::Kind::Response);
  f = p.ReadStream(3);
  EXPECT_EQ(f->h.Kind, wire::Kind::Data);
  EXPECT_EQ(ErrorOf(f).Code, "limit");
}

// A client that grants nothing receives DATA up to its window and no more;
// its grants let the rest through, and a CANCEL ends the waiting handler.
TEST_F(Streams, ADownloadGoesAtTheClientsPace) {
  StartWithHandlers();
  Peer p = Admin({.Window = 65'536});
  p.Request(kDownload, 1, Raw{"20 16384"});
  auto f = p.ReadStream(1);
  ASSERT_EQ(f->h.Kind, wire::Kind::Response);
  auto items_within = [&](std::chrono::milliseconds patience) {
    const Items got = ItemsWithin(p, patience);
    EXPECT_FALSE(got.ended) << "the download ended early";
    return got.n;
  };
  EXPECT_EQ(items_within(1s), 4) << "past the window of 65536 bytes";
  p.Credit(1, 2 * 16'384);
  EXPECT_EQ(items_within(1s), 2);
  p.Cancel(1);
  f = p.ReadStream(1);
  EXPECT_EQ(f->h.Kind, wire::Kind::Data);
  // The wait ends by the context or by the allowance, whichever is seen
  // first; either way the client's cancel is the code.
  EXPECT_EQ(ErrorOf(f).Code, "cancelled");
  // A CREDIT for the stream now gone changes nothing.
  p.Credit(1, 1 << 20);
  p.Request(kEcho, 2, Raw{"on"});
  EXPECT_EQ(p.ReadStream(2)->body, "on");
}

// Gathered frames go in runs of at most half the client's window, each
// charged whole: the client sees the same frames as ungathered ones, and no
// more than its window before it grants.
TEST_F(Streams, AGatheredDownloadKeepsTheWindowExactly) {
  StartWithHandlers();
  Peer p = Admin({.Window = 65'536});
  p.Request(kGathered, 1, Raw{"40 4096"});
  auto f = p.ReadStream(1);
  ASSERT_EQ(f->h.Kind, wire::Kind::Response);
  int seen = 0;
  auto items_within = [&](std::chrono::milliseconds patience) {
    const Items got = ItemsWithin(p, patience, [&](const Frame& d) {
      EXPECT_EQ(d.body, std::string(4096, static_cast<char>('a' + seen % 26))) << "item " << seen;
      seen++;
    });
    if (got.ended) {
      std::string trailer;
      wire::Empty{}.Append(trailer);
      EXPECT_EQ(got.last, trailer);
      return -got.n - 1;
    }
    return got.n;
  };
  EXPECT_EQ(items_within(1s), 16) << "past the window of 65536 bytes";
  p.Credit(1, 3 * 4096);
  EXPECT_EQ(items_within(500ms), 0) << "a run of 8 items waits for its whole charge";
  p.Credit(1, 5 * 4096);
  EXPECT_EQ(items_within(1s), 8);
  p.Credit(1, 1 << 20);
  EXPECT_EQ(items_within(1s), -17) << "the last 16 items and the trailer";
  p.Request(kEcho, 2, Raw{"on"});
  EXPECT_EQ(p.ReadStream(2)->body, "on");
}

// Held frames whose allowance ended are dropped; the RESPONSE that began the
// answer still goes, before the failure.
TEST_F(Streams, HeldFramesOfACancelledStreamGiveWayToItsFailure) {
  StartWithHandlers();
  Peer p = Admin();
  p.Request(kGatherCut, 1, wire::Empty{});
  AwaitEntered(1);
  p.Cancel(1);
  auto f = p.ReadStream(1);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->h.Kind, wire::Kind::Response);
  EXPECT_EQ(f->h.Flags, 0);
  f = p.ReadStream(1);
  EXPECT_EQ(f->h.Kind, wire::Kind::Data);
  EXPECT_EQ(ErrorOf(f).Code, "cancelled");
  p.Request(kEcho, 2, Raw{"on"});
  EXPECT_EQ(p.ReadStream(2)->body, "on");
}

TEST_F(Streams, AnUploadIsBoundedByTheStreamsWindow) {
  StartWithHandlers();
  {
    Peer p = Admin();
    p.Request(kUpload, 1, wire::Empty{}, false);
    for (int i = 0; i < 3; i++) p.Data(1, std::string(500, 'u'), false);
    p.Data(1, "", true);
    auto f = p.ReadStream(1);
    ASSERT_EQ(f->h.Flags, wire::kEnd);
    EXPECT_EQ(f->body, "4 1500 empty");
    // A REQUEST that ended its side takes no DATA.
    p.Request(kUpload, 2, wire::Empty{});
    EXPECT_EQ(ErrorOf(p.ReadStream(2)).Message,
              "invalid message: this method takes DATA; its REQUEST must not end the stream");
  }
  {
    // A handler that never reads its upload: 2 MiB and one more byte stay
    // unconsumed.
    Peer p = Admin();
    p.Request(kBlock, 1, wire::Empty{}, false);
    for (int i = 0; i < 2; i++) p.Data(1, std::string(1 << 20, 'u'), false);
    p.Data(1, "x", false);
    auto f = p.ReadKind(wire::Kind::GoAway);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->AsError().Message, "protocol error: DATA past stream 1's credit");
  }
}

TEST_F(Streams, ACancelEndsAWaitForUploadBodies) {
  StartWithHandlers();
  Peer p = Admin();
  p.Request(kUpload, 1, wire::Empty{}, false);
  p.Data(1, "part", false);
  std::this_thread::sleep_for(50ms);
  p.Cancel(1);
  const wire::Error e = ErrorOf(p.ReadStream(1));
  EXPECT_EQ(e.Code, "cancelled");
  EXPECT_EQ(e.Message, "the client cancelled the stream");
}

// Without a memory budget a streamed answer holds nothing and its size is
// never worked out; with one, a size past the budget fails at once.
TEST_F(Streams, AStreamedAnswerHoldsItsSizeOnlyAgainstABudget) {
  StartWithHandlers();
  Peer p = Admin();
  hold_sized = 0;
  p.Request(kHold, 1, Raw{"5000"});
  EXPECT_EQ(p.ReadStream(1)->body, "0");
  EXPECT_EQ(hold_sized.load(), 0);
  Stop();
  ASSERT_FALSE(store_->Close(Context()));
  store_ = std::move(*::quernhold::Open(Context(), dir_.Join("store"), {.Memory = 4096}));
  StartWithHandlers();
  Peer q = Admin();
  q.Request(kHold, 1, Raw{"0"});
  EXPECT_EQ(q.ReadStream(1)->body, "1") << "a size of 0 holds one byte";
  q.Request(kHold, 2, Raw{"5000"});
  const auto f = q.ReadStream(2);
  const wire::Error e = ErrorOf(f);
  EXPECT_EQ(f->h.Kind, wire::Kind::Response);
  EXPECT_EQ(e.Code, "limit");
  EXPECT_EQ(e.What, (wire::NameMap{{"bound", "4096"}, {"limit", "store memory"}, {"wanted", "5000"}}));
}

}  // namespace
}  // namespace quernhold::server::testing
