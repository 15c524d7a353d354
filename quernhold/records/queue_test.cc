/*
 * Tests the record queue through the engine fixture. Covered are Enqueue's bound and early-flush
 * asks, the three kinds of drop and their counters, Flush and Close storing what is queued, batch
 * cutting by weight, failed batches being dropped, throttled drop warnings, and handover to line
 * writers. A concurrent run checks that each record sent is either stored or counted as dropped.
 * Send builds a record with Add and enqueues it directly on the State, and Count runs SQL against
 * the store's tables to check what was stored.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quernhold/records/engine_test_util.h"

namespace quernhold::records {
namespace {

using namespace std::chrono_literals;
using testing::OwnedRecords;
using testing::RecordsFixture;

class RecordsQueue : public RecordsFixture {
 protected:
  // Counts the early flushes asked.
  void CountAsks() {
    // Replaces the flush request with a counter, so a test sees each ask without a flush running.
    state().flush_soon = [this] { asks_.fetch_add(1); };
  }
  // d shifts the record's time; the tests use −15 days to put it before the retention cut-off.
  void Send(std::string_view stream, Duration d = Duration::zero()) {
    Record& r = Add(stream, "line", d);
    state().Enqueue(r);
  }
  std::atomic<int> asks_{0};
};

TEST_F(RecordsQueue, BoundAsksOnceAtHalfAndDropsWhenFull) {
  Reopen({.Buffer = 4});
  CountAsks();
  std::vector<int> asked;
  for (int i = 0; i < 5; ++i) {
    Send("app");
    asked.push_back(asks_.load());
  }
  // With a buffer of 4, the second send reaches half and asks. The asked flag then keeps the rest
  // from asking, and the fifth send finds the queue full.
  EXPECT_EQ(asked, (std::vector<int>{0, 1, 1, 1, 1}));
  Stats st = engine_->Stats();
  EXPECT_EQ(st.DroppedFull, 1u);
  EXPECT_EQ(st.Dropped, 1u);
  ASSERT_FALSE(engine_->Flush(ctx_));
  EXPECT_EQ(engine_->Stats().Appended, 4u);
  EXPECT_EQ(Count("select sum(count) from heads"), 4);
}

TEST_F(RecordsQueue, CapacityOneAsksForEveryRecordWhileNotAsked) {
  Reopen({.Buffer = 1});
  CountAsks();
  Send("app");
  // Half of capacity 1 is 0, so the first record queued asks. Flush clears asked, so the next send
  // asks again.
  EXPECT_EQ(asks_.load(), 1);
  ASSERT_FALSE(engine_->Flush(ctx_));
  Send("app");
  EXPECT_EQ(asks_.load(), 2);
}

TEST_F(RecordsQueue, InvalidAndLateRecordsAreDroppedAtOnce) {
  Send("app", -15 * 24h);  // before the retention cutoff
  Send("");                // no stream
  Stats st = engine_->Stats();
  // Both are refused at Enqueue, so nothing is queued and the flush stores nothing.
  EXPECT_EQ(st.DroppedInvalid, 2u);
  EXPECT_EQ(st.Dropped, 2u);
  ASSERT_FALSE(engine_->Flush(ctx_));
  EXPECT_EQ(engine_->Stats().Appended, 0u);
}

TEST_F(RecordsQueue, AnEmptyFlushStoresNothing) {
  ASSERT_FALSE(engine_->Flush(ctx_));
  EXPECT_EQ(engine_->Stats().Appended, 0u);
  EXPECT_EQ(Count("select count(*) from heads"), 0);
}

TEST_F(RecordsQueue, CloseStoresWhatIsQueuedThenDropsWrites) {
  Send("app");
  Send("app");
  ASSERT_FALSE(engine_->Close(ctx_));
  EXPECT_EQ(engine_->Stats().Appended, 2u);
  Send("app");
  // Close set the engine stopping, so a record that fits is dropped as a write.
  EXPECT_EQ(engine_->Stats().DroppedWrite, 1u);
  EXPECT_EQ(engine_->Stats().Dropped, 1u);
  EXPECT_TRUE(state().lines.stopped());
  EXPECT_EQ(Count("select sum(count) from heads"), 2);
}

// A record that does not fit is invalid whenever it is offered: after
// Close too, and after the store itself has gone, whose clock the engine
// keeps for judging it.
TEST_F(RecordsQueue, RecordsOfferedAfterCloseAreJudgedBeforeTheyAreDropped) {
  ASSERT_FALSE(engine_->Close(ctx_));
  Send("app", -15 * 24h);  // before the retention cutoff
  Send("");                // no stream
  Send("app");             // fits, and finds the engine stopped
  Stats st = engine_->Stats();
  EXPECT_EQ(st.DroppedInvalid, 2u);
  EXPECT_EQ(st.DroppedWrite, 1u);
  EXPECT_EQ(st.Dropped, 3u);
  ASSERT_FALSE(store_->Close(ctx_));
  store_.reset();
  // The second round adds one invalid and one write drop, judged with the clock the engine kept.
  Send("app", -15 * 24h);
  Send("app");
  st = engine_->Stats();
  EXPECT_EQ(st.DroppedInvalid, 3u);
  EXPECT_EQ(st.DroppedWrite, 2u);
  EXPECT_EQ(st.Dropped, 5u);
}

// The "closed" line tells what became of the records: its counts include
// what the final flush stored.
TEST_F(RecordsQueue, TheClosedLineCarriesTheCounts) {
  auto capture = std::make_shared<CaptureLogHandler>();
  Reopen({.Buffer = 2}, {.Logger = Logger(capture)});
  // Buffer 2 holds two records; the third is a full drop and the late one an invalid drop, giving
  // dropped 2 and appended 2.
  for (int i = 0; i < 3; ++i) Send("app");  // the third finds the queue full
  Send("app", -15 * 24h);
  ASSERT_FALSE(engine_->Close(ctx_));
  ASSERT_EQ(capture->Count("closed"), 1u);
  auto closed = capture->Find("closed");
  EXPECT_EQ(closed->Text("engine"), "records");
  EXPECT_EQ(closed->Text("appended"), "2");
  EXPECT_EQ(closed->Text("dropped"), "2");
  EXPECT_EQ(closed->Text("dropped_full"), "1");
  EXPECT_EQ(closed->Text("dropped_invalid"), "1");
  EXPECT_EQ(closed->Text("dropped_write"), "0");
  // A later Close logs nothing more.
  ASSERT_FALSE(engine_->Close(ctx_));
  EXPECT_EQ(capture->Count("closed"), 1u);
}

TEST(RecordsQueueBatches, CutAtFourMiBOfWeight) {
  OwnedRecords r;
  const std::string body(200000 - 32 - 2, 'b');  // weight 200000 with name and stream of one byte
  for (int i = 0; i < 25; ++i) {
    Record& x = r.Add(0, "n");
    x.Stream = "s";
    x.Body = body;
  }
  ASSERT_EQ(Weight(r.records[0]), 200000);
  // 20 × 200000 = 4,000,000 fits within 4 MiB, and a 21st would pass it, so the remaining 5 form a
  // second batch.
  EXPECT_EQ(detail::AppendsOf(r.records), (std::vector<std::size_t>{20, 25}));
  EXPECT_TRUE(detail::AppendsOf({}).empty());
}

TEST_F(RecordsQueue, AFailedBatchAndTheLaterOnesAreDroppedNotRetried) {
  // Any insert of a stream named "bad" aborts, so the second batch of the flush fails.
  Exec("create trigger refuse before insert on streams when new.name = 'bad' begin select raise(abort, 'refused'); end");
  // Records of weight 200000: batches of 20, 20 and 10, one stream each.
  for (int i = 0; i < 50; ++i) {
    Record& r = Add(i < 20 ? "ok" : i < 40 ? "bad" : "later", "n");
    // The body length makes each record weigh 200000 with a one-byte name and this stream.
    r.Body = recs_.Text(std::string(200000 - 32 - 1 - r.Stream.size(), 'b'));
    state().Enqueue(r);
  }
  Error err = engine_->Flush(ctx_);
  EXPECT_TRUE(err.Text().starts_with("records: append: ")) << err.Text();
  Stats st = engine_->Stats();
  EXPECT_EQ(st.Appended, 20u);
  // The failed batch of 20 plus the later 10 are all counted as write drops.
  EXPECT_EQ(st.DroppedWrite, 30u);
  EXPECT_EQ(st.Dropped, 30u);
  EXPECT_EQ(Count("select count(*) from streams where name = 'ok'"), 1);
  EXPECT_EQ(Count("select count(*) from streams where name = 'later'"), 0);
  ASSERT_FALSE(engine_->Flush(ctx_));  // nothing is retried
  EXPECT_EQ(engine_->Stats().Appended, 20u);
}

TEST_F(RecordsQueue, DropsAreWarnedAtMostEveryTenMinutes) {
  auto capture = std::make_shared<CaptureLogHandler>();
  Reopen({.Buffer = 2}, {.Logger = Logger(capture)});
  auto fill_and_drop = [&](int dropped) {
    for (int i = 0; i < 2 + dropped; ++i) Send("app");
  };
  // Buffer 2 keeps two records and drops the other five as full.
  fill_and_drop(5);
  ASSERT_FALSE(state().FlushInBackground(ctx_));
  auto warned = capture->FindAll("log lines dropped");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Text("dropped"), "5");
  EXPECT_EQ(warned[0].Text("buffer"), "2");
  fill_and_drop(3);
  ASSERT_FALSE(state().FlushInBackground(ctx_));
  // Three more drops within ten minutes bring no second warning.
  EXPECT_EQ(capture->FindAll("log lines dropped").size(), 1u);
  clock_.Advance(10min);
  ASSERT_FALSE(state().FlushInBackground(ctx_));
  warned = capture->FindAll("log lines dropped");
  ASSERT_EQ(warned.size(), 2u);
  // After ten minutes the warning reports only the 3 since the last one.
  EXPECT_EQ(warned[1].Text("dropped"), "3");
  auto finished = capture->Find("flush finished");
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->Text("appended_delta"), "2");
}

// A line writer that records what the flushes ask of it, and hands over a
// record on the final flush.
class FakeWriter final : public detail::HandOver {
 public:
  explicit FakeWriter(detail::State& s, Record r) : s_(s), r_(r) {}
  // Counts the handovers the flushes ask for. HandOverAll also queues its record and leaves the
  // writer list, as a writer does on the final flush.
  void HandOverIdle() override { ++idle; }
  void HandOverAll() override {
    ++all;
    s_.Enqueue(r_);
    s_.lines.Remove(this);
  }
  int idle = 0, all = 0;

 private:
  detail::State& s_;
  Record r_;
};

TEST_F(RecordsQueue, FlushesHandOverToLineWriters) {
  auto w = std::make_shared<FakeWriter>(state(), Add("lines", "pending"));
  ASSERT_TRUE(state().lines.Add(w));
  ASSERT_FALSE(engine_->Flush(ctx_));
  ASSERT_FALSE(engine_->Flush(ctx_));
  // Ordinary flushes ask only for idle handovers.
  EXPECT_EQ(w->idle, 2);
  EXPECT_EQ(w->all, 0);
  ASSERT_FALSE(engine_->Close(ctx_));
  // Close asks each writer for everything once; afterwards the list is empty and refuses new
  // writers.
  EXPECT_EQ(w->all, 1);
  EXPECT_EQ(state().lines.size(), 0u);
  EXPECT_FALSE(state().lines.Add(std::make_shared<FakeWriter>(state(), Batch()[0])));
  EXPECT_EQ(engine_->Stats().Appended, 1u);  // the handed-over record was stored by the final flush
}

}  // namespace
}  // namespace quernhold::records

namespace quernhold::records {
namespace {

// Senders, flushes, appends and maintenance at once, then Close: every
// record sent is either stored or counted as dropped.
TEST_F(RecordsQueue, ConcurrentSendersFlushesAndClose) {
  // A buffer of 64 against 6000 sends lets senders find the queue full while the flusher drains
  // it.
  Reopen({.SealAge = 1ns, .Buffer = 64});
  constexpr int kSenders = 4, kEach = 1500;
  std::vector<std::vector<Record>> mine(kSenders);
  for (int t = 0; t < kSenders; ++t)
    for (int i = 0; i < kEach; ++i) mine[t].push_back(Add("s" + std::to_string(t), "line"));
  std::vector<Record> batch;
  for (int i = 0; i < 20; ++i) batch.push_back(Add("direct", "n"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSenders; ++t)
    threads.emplace_back([&, t] {
      for (const Record& r : mine[t]) state().Enqueue(r);
    });
  std::thread flusher([&] {
    while (!stop.load()) EXPECT_FALSE(engine_->Flush(ctx_));
  });
  std::thread appender([&] {
    for (int i = 0; i < 20 && !stop.load(); ++i) EXPECT_FALSE(engine_->Append(ctx_, batch));
  });
  std::thread maintainer([&] {
    while (!stop.load()) EXPECT_FALSE(engine_->Maintain(ctx_));
  });
  for (auto& t : threads) t.join();
  stop.store(true);
  flusher.join();
  appender.join();
  maintainer.join();
  ASSERT_FALSE(engine_->Close(ctx_));
  const Stats st = engine_->Stats();
  // What is left of Appended comes from the appender's batches of 20, so it must be a whole number
  // of them.
  const std::uint64_t direct = st.Appended - (kSenders * kEach - st.Dropped);
  EXPECT_EQ(direct % 20, 0u);
  // Close runs only after every sender has joined, and all records are valid, so every drop is a
  // full drop.
  EXPECT_EQ(st.Dropped, st.DroppedFull);
  // Stored records live either in heads or in segments without a holder; together they must equal
  // Appended.
  EXPECT_EQ(Count("select coalesce((select sum(count) from heads), 0) + "
                  "coalesce((select sum(held) from segments where holder is null), 0)"),
            static_cast<std::int64_t>(st.Appended));
}

}  // namespace
}  // namespace quernhold::records
