#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quernhold/server/internal/flow/flow.h"

namespace quernhold::server::internal::flow {
namespace {

using namespace std::chrono_literals;

// A byte stream that records every write call, can hold writes until the
// test lets them go, and can fail them.
class Recorder final : public quernhold::Writer {
 public:
  Error Write(std::string_view data) override {
    std::unique_lock g(mu_);
    entered_++;
    cv_.notify_all();
    cv_.wait(g, [&] { return !hold_; });
    if (fail_) return fail_;
    writes_.emplace_back(data);
    cv_.notify_all();
    return {};
  }
  // Parts written in place count as one write of their concatenation.
  Error WriteParts(std::span<const std::string_view> parts) override {
    std::string joined;
    for (std::string_view p : parts) joined += p;
    {
      std::lock_guard g(mu_);
      gathered_++;
    }
    return Write(joined);
  }
  int Gathered() {
    std::lock_guard g(mu_);
    return gathered_;
  }

  void Hold() {
    std::lock_guard g(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard g(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  void FailWith(Error err) {
    std::lock_guard g(mu_);
    fail_ = std::move(err);
  }
  // Waits until n write calls have begun.
  void AwaitEntered(int n) {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return entered_ >= n; });
  }
  void AwaitWrites(std::size_t n) {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return writes_.size() >= n; });
  }
  std::vector<std::string> Writes() {
    std::lock_guard g(mu_);
    return writes_;
  }
  std::string All() {
    std::string s;
    for (const auto& w : Writes()) s += w;
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int entered_ = 0;
  int gathered_ = 0;
  Error fail_;
  std::vector<std::string> writes_;
};

// A frame of n bytes whose every byte is tag (so a torn frame shows).
std::string Frame(std::size_t n, char tag) { return std::string(n, tag); }

TEST(FlowWriter, AFrameLargerThanTheBoundGoesOutAtOnceInOneWrite) {
  Recorder out;
  Writer w(out, 1024);
  EXPECT_FALSE(w.Send(Frame(10'000, 'a')));
  ASSERT_EQ(out.Writes().size(), 1u);
  EXPECT_EQ(out.Writes()[0].size(), 10'000u);
}

// While a write is under way and the queue is near its bound, a sender waits
// until the leader takes the queue as its next batch.
TEST(FlowWriter, SendWaitsOnTheBoundUntilTheLeaderTakesTheQueue) {
  constexpr std::int64_t kBound = 4 << 20;
  Recorder out;
  Writer w(out, kBound);
  out.Hold();
  std::jthread leader([&] { EXPECT_FALSE(w.Send(Frame(100, 'a'))); });
  out.AwaitEntered(1);
  EXPECT_FALSE(w.Send(Frame(kBound - 10, 'b')));  // queued: a write is under way
  std::atomic<bool> sent{false};
  std::jthread waiter([&] {
    EXPECT_FALSE(w.Send(Frame(16, 'c')));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load()) << "the 16-byte frame passed the bound";
  out.Release();
  waiter.join();
  leader.join();
  EXPECT_TRUE(sent.load());
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(out.All(), Frame(100, 'a') + Frame(kBound - 10, 'b') + Frame(16, 'c'));
}

// A frame in parts goes out in place, in one gathered write, when nothing is
// queued or being written; behind a write under way it is queued whole (a
// copy: the caller's buffers may change once SendParts returns).
TEST(FlowWriter, PartsGoOutInPlaceWhenIdleElseQueuedWhole) {
  Recorder out;
  Writer w(out, 1 << 20);
  std::string head = "HEAD", body(70'000, 'b');
  const std::string_view parts[] = {head, body};
  EXPECT_FALSE(w.SendParts(parts));
  EXPECT_EQ(out.Gathered(), 1);
  ASSERT_EQ(out.Writes().size(), 1u);
  EXPECT_TRUE(out.Writes()[0] == head + body);

  out.Hold();
  std::jthread leader([&] { EXPECT_FALSE(w.Send(Frame(100, 'a'))); });
  out.AwaitEntered(2);
  EXPECT_FALSE(w.SendParts(parts));  // queued behind the held write
  head = "XXXX";
  body.assign(body.size(), 'x');
  out.Release();
  leader.join();
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(out.Gathered(), 2) << "the queued parts went through the batch, not in place";
  EXPECT_TRUE(out.All() == "HEAD" + std::string(70'000, 'b') + Frame(100, 'a') + "HEAD" + std::string(70'000, 'b'));
}

// For streams without a gathered write: small parts join into writes of up
// to kJoinedWrite bytes; a part that large goes alone, after what was joined.
TEST(FlowWriter, WriteJoinedJoinsSmallPartsAndPassesLargeOnes) {
  Recorder out;
  const std::string h1(12, '1'), b1(70'000, 'a'), h2(12, '2'), b2(100, 'b'), h3(12, '3'), b3(65'530, 'c');
  const std::string_view parts[] = {h1, b1, h2, b2, h3, b3};
  EXPECT_FALSE(WriteJoined(out, parts));
  std::vector<std::size_t> sizes;
  for (const std::string& w : out.Writes()) sizes.push_back(w.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{12, 70'000, 12 + 100 + 12 + 65'530}));
  EXPECT_TRUE(out.All() == h1 + b1 + h2 + b2 + h3 + b3);
  EXPECT_FALSE(WriteJoined(out, {}));
  EXPECT_EQ(out.Writes().size(), 3u);
}

// Many senders at once: every frame reaches the stream whole, each sender's
// frames in its own order, and the queue is written in few batches.
TEST(FlowWriter, ConcurrentSendersWriteWholeFramesInQueueOrder) {
  constexpr int kThreads = 16, kFrames = 400;
  Recorder out;
  Writer w(out, 64 * 1024);
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; t++) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kFrames; i++) {
          // 8-byte frames: sender, index, then padding that repeats the sender.
          std::string f(8, static_cast<char>('A' + t));
          std::memcpy(f.data() + 1, &i, sizeof(std::int16_t));
          const std::string_view parts[] = {std::string_view(f).substr(0, 3), std::string_view(f).substr(3)};
          if (i % 3 == 0) EXPECT_FALSE(w.Post(f));
          else if (i % 3 == 1) EXPECT_FALSE(w.SendParts(parts));
          else EXPECT_FALSE(w.Send(f));
        }
      });
    }
  }
  EXPECT_FALSE(w.Flush());
  const std::string all = out.All();
  ASSERT_EQ(all.size(), std::size_t{kThreads} * kFrames * 8);
  std::vector<int> next(kThreads, 0);
  for (std::size_t at = 0; at < all.size(); at += 8) {
    const int t = all[at] - 'A';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(all[at + 7], all[at]) << "a torn frame at " << at;
    std::int16_t i;
    std::memcpy(&i, all.data() + at + 1, sizeof i);
    EXPECT_EQ(i, next[t]++) << "out of order for sender " << t;
  }
  EXPECT_LT(out.Writes().size(), std::size_t{kThreads} * kFrames);
}

TEST(FlowWriter, PostFailsTheWriterPastTwiceTheBound) {
  constexpr std::int64_t kBound = 1000;
  Recorder out;
  out.Hold();
  Writer w(out, kBound);
  std::jthread leader([&] { (void)w.Send(Frame(1, 'x')); });
  out.AwaitEntered(1);
  EXPECT_FALSE(w.Post(Frame(2 * kBound - 100, 'a')));
  EXPECT_FALSE(w.Post(Frame(100, 'b'))) << "exactly twice the bound is accepted";
  EXPECT_TRUE(Is(w.Post(Frame(1, 'c')), ErrPeerReadsNone));
  EXPECT_TRUE(Is(w.Send(Frame(1, 'd')), ErrPeerReadsNone));
  EXPECT_TRUE(Is(w.Flush(), ErrPeerReadsNone));
  out.Release();
  leader.join();
  EXPECT_EQ(out.All(), "x") << "the dropped queue was written";
}

TEST(FlowWriter, PostLeadsOnAThreadOfItsOwn) {
  Recorder out;
  auto w = std::make_unique<Writer>(out, 1024);
  EXPECT_FALSE(w->Post("ping"));
  out.AwaitWrites(1);
  EXPECT_FALSE(w->Flush());
  w.reset();  // waits for the posted lead to end
  EXPECT_EQ(out.All(), "ping");
}

// A stream that takes at most `room` bytes at once without waiting, and
// may hold some of what it took (as TLS holds records the socket did not
// take); an empty Write sends what it holds.
class Prompted final : public Prompt {
 public:
  Prompted(Recorder& out, std::size_t room, bool hold) : out_(out), room_(room), hold_(hold) {}
  Result<std::size_t> WriteNow(std::span<const std::string_view> parts) override {
    std::string joined;
    for (std::string_view p : parts) joined += p;
    const std::size_t n = std::min(joined.size(), room_);
    if (n > 0) (void)out_.Write(joined.substr(0, n));  // the recorder fails nothing here
    calls_++;
    holding_ = hold_ && n > 0;
    return n;
  }
  bool Holding() override { return holding_; }
  int calls() const { return calls_; }

 private:
  Recorder& out_;
  std::size_t room_;
  bool hold_;
  bool holding_ = false;
  int calls_ = 0;
};

// Offer never waits: what the stream takes now goes in place; the rest, and
// a frame offered behind a write under way, go out through a short-lived
// leader, in order; past twice the bound it fails as Post does.
TEST(FlowWriter, OfferWritesWhatTheStreamTakesNowAndLeavesTheRestToALeader) {
  struct Case {
    const char* name;
    std::size_t room;  // what the stream takes at once
    bool hold;         // ... of which it holds some for a later write
    int writes;        // write calls of the recorder: in place, then by a leader
  };
  for (const Case& c : {Case{"all at once", 1 << 20, false, 1}, Case{"a part", 3, false, 2},
                        Case{"nothing", 0, false, 1}, Case{"all, some held", 1 << 20, true, 2}}) {
    SCOPED_TRACE(c.name);
    Recorder out;
    Prompted now(out, c.room, c.hold);
    Writer w(out, 1024, &now);
    const std::string head = "HEAD", body = "body";
    const std::string_view parts[] = {head, body};
    EXPECT_FALSE(w.Offer(parts));
    EXPECT_FALSE(w.Flush());
    EXPECT_EQ(now.calls(), 1);
    const auto writes = out.Writes();
    EXPECT_EQ(static_cast<int>(writes.size()), c.writes);
    EXPECT_EQ(out.All(), "HEADbody");
  }

  // Behind a write under way the frame is queued and follows it; the stream
  // is not asked.
  Recorder out;
  Prompted now(out, 1 << 20, false);
  Writer w(out, 1024, &now);
  out.Hold();
  std::jthread leader([&] { (void)w.Send(Frame(10, 'a')); });  // the writer fails while it leads
  out.AwaitEntered(1);
  const std::string second = Frame(10, 'b');
  const std::string_view one[] = {second};
  EXPECT_FALSE(w.Offer(one)) << "an offer waited for the write under way";
  EXPECT_EQ(now.calls(), 0);
  // Past twice the bound: the writer fails, as for a Post.
  const std::string big = Frame(2 * 1024, 'c');
  const std::string_view over[] = {big};
  EXPECT_TRUE(Is(w.Offer(over), ErrPeerReadsNone));
  out.Release();
  leader.join();
  EXPECT_TRUE(Is(w.Flush(), ErrPeerReadsNone));
}

TEST(FlowWriter, SendLastSealsAndStopDropsTheQueue) {
  {
    Recorder out;
    Writer w(out, 1024);
    EXPECT_FALSE(w.SendLast("bye"));
    EXPECT_TRUE(Is(w.Send("late"), ErrWriterStopped));
    EXPECT_TRUE(Is(w.Post("late"), ErrWriterStopped));
    EXPECT_TRUE(Is(w.SendLast("late"), ErrWriterStopped));
    EXPECT_FALSE(w.Flush());
    EXPECT_EQ(out.All(), "bye");
  }
  {
    Recorder out;
    out.Hold();
    Writer w(out, 1024);
    std::jthread leader([&] { (void)w.Send("first"); });
    out.AwaitEntered(1);
    EXPECT_FALSE(w.Send("queued"));
    const Error gone = Error::New("gone");
    w.Stop(gone);
    w.Stop(Error::New("second"));
    for (const Error& e : {w.Send("x"), w.Post("x"), w.SendLast("x"), w.Flush()})
      EXPECT_TRUE(e.SameAs(gone)) << e.Text();
    out.Release();
    leader.join();
    EXPECT_EQ(out.All(), "first") << "a dropped frame was written";
  }
}

TEST(FlowWriter, AWriteErrorIsTheLeadersAndEveryLaterCallers) {
  Recorder out;
  Writer w(out, 1024);
  const Error broken = Error::New("broken pipe");
  out.FailWith(broken);
  EXPECT_TRUE(w.Send("a").SameAs(broken));
  EXPECT_TRUE(w.Send("b").SameAs(broken));
  EXPECT_TRUE(w.Post("c").SameAs(broken));
  EXPECT_TRUE(w.Flush().SameAs(broken));
}

TEST(FlowWriter, OnlyABatchBufferUpToOneMebibyteIsKept) {
  Recorder out;
  Writer w(out, 8 << 20);
  // A frame sent while the writer is idle goes out in place; a batch forms
  // behind a write under way, so each frame here waits behind a held one.
  int writes = 0;
  auto queued_behind_a_write = [&](const std::string& frame) {
    out.Hold();
    std::jthread leader([&] { EXPECT_FALSE(w.Send(Frame(10, 'x'))); });
    out.AwaitEntered(++writes);
    EXPECT_FALSE(w.Send(frame));
    out.Release();
    leader.join();
    ++writes;  // the batch
  };
  queued_behind_a_write(Frame(kSpareLimit + 1, 'a'));
  EXPECT_EQ(w.SpareCapacity(), 0u) << "a buffer past 1 MiB was kept";
  queued_behind_a_write(Frame(1000, 'b'));
  EXPECT_GE(w.SpareCapacity(), 1000u);
  EXPECT_LE(w.SpareCapacity(), kSpareLimit);
  EXPECT_EQ(out.Writes().size(), 4u);
}

}  // namespace
}  // namespace quernhold::server::internal::flow
