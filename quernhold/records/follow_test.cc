// Follow: cursors through places and rows, segments gone and skipped,
// merged places, the byte budget, the cache, and a follower that keeps up
// with seals, merges and retention without missing or repeating a record.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <set>

#include "quernhold/records/read.h"
#include "quernhold/records/read_test_util.h"

namespace quernhold::records {
namespace {

using namespace std::chrono_literals;
using testing::ReadFixture;
using V = std::vector<std::string>;

class RecordsFollow : public ReadFixture {
 protected:
  // Seals n records of stream as one segment of their own: its id.
  std::int64_t SealSegment(const std::string& stream, int n, const std::string& prefix) {
    for (int i = 0; i < n; ++i) Add(stream, prefix + std::to_string(i), std::chrono::microseconds(i));
    EXPECT_FALSE(AppendBatch());
    Seal();
    return Count("select max(id) from segments");
  }
  Followed MustFollow(Cursor c, std::int64_t limit = 0) {
    auto f = engine_->Follow(ctx_, c, limit);
    EXPECT_TRUE(f) << f.error().Text();
    return f ? std::move(*f) : Followed{};
  }
  static V Range(const std::string& prefix, int from, int to) {
    V out;
    for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  }
};

TEST_F(RecordsFollow, AnEmptyStoreMovesTheCursorPastZero) {
  Followed f = MustFollow({0, 0});
  EXPECT_TRUE(f.Records.empty());
  EXPECT_EQ(f.Skipped, 0);
  EXPECT_EQ(f.Next, (Cursor{1, 0}));
  EXPECT_EQ(MustFollow(f.Next).Next, (Cursor{1, 0}));
}

TEST_F(RecordsFollow, ACursorNamesAPlaceAndARow) {
  for (int i = 1; i <= 4; ++i) SealSegment("s" + std::to_string(i), 1, "s" + std::to_string(i) + "-");
  ASSERT_EQ(SealSegment("five", 10, "f"), 5);
  ASSERT_EQ(SealSegment("six", 2, "x"), 6);
  Followed f = MustFollow({5, 3});
  V want = Range("f", 3, 10);
  want.push_back("x0");
  want.push_back("x1");
  EXPECT_EQ(Names(f.Records), want);
  EXPECT_EQ(f.Next, (Cursor{7, 0}));
  EXPECT_EQ(f.Skipped, 0);

  // A limit inside a segment: the cursor names the row after the last read.
  Followed part = MustFollow({5, 0}, 3);
  EXPECT_EQ(Names(part.Records), Range("f", 0, 3));
  EXPECT_EQ(part.Next, (Cursor{5, 3}));
  Followed rest = MustFollow(part.Next, 7);
  EXPECT_EQ(Names(rest.Records), (V{"f3", "f4", "f5", "f6", "f7", "f8", "f9"}));
  EXPECT_EQ(rest.Next, (Cursor{6, 0}));
  // A row past the end of its place passes on to the next.
  EXPECT_EQ(Names(MustFollow({5, 10}).Records), (V{"x0", "x1"}));

  // Cursors past every segment: ids never given wait, ids given and gone
  // are skipped.
  Followed ahead = MustFollow({12, 0});
  EXPECT_TRUE(ahead.Records.empty());
  EXPECT_EQ(ahead.Next, (Cursor{12, 0}));
  EXPECT_EQ(ahead.Skipped, 0);
  for (int i = 7; i <= 14; ++i) SealSegment("t" + std::to_string(i), 1, "t");
  Exec("delete from segments where id >= 12");
  Followed gone = MustFollow({12, 0});
  EXPECT_TRUE(gone.Records.empty());
  EXPECT_EQ(gone.Next, (Cursor{15, 0}));
  EXPECT_EQ(gone.Skipped, 3);
}

TEST_F(RecordsFollow, ExpiredSegmentsAreSkippedAndCounted) {
  Reopen({.Retention = 1h, .SealAge = 1min});
  const Time old = clock_.Now().Add(-50min);
  for (int i = 1; i <= 6; ++i) {
    Add("s" + std::to_string(i), "old", old.Sub(clock_.Now()));
    ASSERT_FALSE(AppendBatch());
    Seal();
  }
  ASSERT_EQ(SealSegment("new", 2, "n"), 7);
  clock_.Advance(5min);
  Maintained m;
  ASSERT_FALSE(engine_->Maintain(ctx_, m));
  ASSERT_EQ(m.ExpiredSegments, 6);
  Followed f = MustFollow({5, 0});
  EXPECT_EQ(Names(f.Records), (V{"n0", "n1"}));
  EXPECT_EQ(f.Skipped, 2);
  EXPECT_EQ(f.Next, (Cursor{8, 0}));
  EXPECT_EQ(MustFollow({0, 0}).Skipped, 0);  // from the start nothing is passed over
}

TEST_F(RecordsFollow, AMergedPlaceReadsFromItsHolder) {
  for (int i = 1; i <= 4; ++i) SealSegment("s" + std::to_string(i), 1, "s");
  for (int seg = 0; seg < 4; ++seg) SealSegment("m", 5, "m" + std::to_string(seg) + "-");
  ASSERT_EQ(Count("select count(*) from segments where holder = 5"), 3);
  ASSERT_EQ(Count("select held from segments where id = 5"), 20);
  Followed f = MustFollow({7, 2});
  V want = {"m2-2", "m2-3", "m2-4"};
  for (const std::string& n : Range("m3-", 0, 5)) want.push_back(n);
  EXPECT_EQ(Names(f.Records), want);
  EXPECT_EQ(f.Next, (Cursor{9, 0}));
  // The whole stream in seal order, a few at a time.
  V all;
  for (Cursor c{5, 0}; c.Segment < 9;) {
    Followed step = MustFollow(c, 3);
    for (const std::string& n : Names(step.Records)) all.push_back(n);
    c = step.Next;
  }
  EXPECT_EQ(all.size(), 20u);
  EXPECT_EQ(all.front(), "m0-0");
  EXPECT_EQ(all.back(), "m3-4");
}

TEST_F(RecordsFollow, TheByteBudgetEndsABatchInsideAPlace) {
  // Six records of 100 KB bodies that do not compress: three blocks of two.
  std::mt19937 rng(3);
  auto noise = [&] {
    std::string s(100000, ' ');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
  };
  for (int i = 0; i < 6; ++i) Add("big", "b" + std::to_string(i), std::chrono::microseconds(i)).Body = recs_.Text(noise());
  ASSERT_FALSE(AppendBatch());
  Seal();
  ASSERT_EQ(Count("select count(*) from blocks"), 3);
  SealSegment("next", 1, "n");
  // The budget takes the holder's row and two blocks, not the third.
  const std::int64_t budget = Count("select length(body) from segments where id = 1") +
                              Count("select sum(size) from blocks where id <= 2");
  Reopen({.SealAge = 1min, .Budget = {.Bytes = budget}});
  Followed f = MustFollow({0, 0});
  EXPECT_EQ(Names(f.Records), (V{"b0", "b1", "b2", "b3"}));
  EXPECT_EQ(f.Next, (Cursor{1, 4}));
  Followed rest = MustFollow(f.Next);
  EXPECT_EQ(Names(rest.Records), (V{"b4", "b5", "n0"}));
  EXPECT_EQ(rest.Next, (Cursor{3, 0}));
}

// Records of 250,000 bytes that compress to almost nothing: the bodies read
// stay far inside the byte budget, while the records decode to 16 MB. A
// batch takes them while they fit in what the Follow reserved, ends before
// the first that would not, and its cursor goes on from there.
TEST_F(RecordsFollow, ABatchOfLargeRecordsStaysWithinItsReservation) {
  Reopen({.SealAge = 1min, .Budget = {.Bytes = 1 << 20}});
  AppendLarge("big", 64, "b");
  Seal();
  SealSegment("small", 3, "s");
  constexpr std::int64_t kLimit = 1000, kReserved = kLimit * 1024 + (1 << 20) + 6291456;
  V all;
  int batches = 0;
  for (Cursor c;;) {
    Followed f = MustFollow(c, kLimit);
    if (f.Records.empty()) break;
    ASSERT_LT(++batches, 100) << "the follow does not end";
    EXPECT_LE(Bodies(f.Records), kReserved) << "batch " << batches;
    for (const std::string& n : Names(f.Records)) all.push_back(n);
    c = f.Next;
  }
  V want = Range("b", 0, 64);
  for (const std::string& n : Range("s", 0, 3)) want.push_back(n);
  EXPECT_EQ(all, want);
  EXPECT_GT(batches, 1);
  // One record always fits.
  Followed one = MustFollow({}, 1);
  EXPECT_EQ(Names(one.Records), V{"b0"});
  EXPECT_EQ(one.Next, (Cursor{1, 1}));
}

TEST(RecordsFollowCache, TwoGenerationsOfTwoMebibytes) {
  detail::FollowCache cache;
  const std::size_t size = (1 << 20) + (1 << 19);  // 1.5 MiB
  auto put = [&](std::int64_t id, char c) { cache.Put({0, id}, std::make_shared<const std::string>(size, c)); };
  cache.Put({0, 1}, std::make_shared<const std::string>((2 << 20) + 1, 'x'));
  EXPECT_EQ(cache.Get({0, 1}), nullptr);  // larger than a generation: never kept
  put(2, 'a');
  put(3, 'b');
  put(4, 'c');
  EXPECT_EQ(cache.Get({0, 2}), nullptr);  // the third body evicted the first
  EXPECT_EQ(*cache.Get({0, 3}), std::string(size, 'b'));  // a hit in the older generation moves up
  put(5, 'd');
  EXPECT_EQ(cache.Get({0, 4}), nullptr);  // so the body not used since went first
  EXPECT_EQ(*cache.Get({0, 3}), std::string(size, 'b'));
  // A holder's row is a key of its own beside a block of the same id.
  cache.Put({5, 5}, std::make_shared<const std::string>(10, 'h'));
  EXPECT_EQ(*cache.Get({5, 5}), "hhhhhhhhhh");
  EXPECT_EQ(cache.hits(), 3u);
  EXPECT_EQ(cache.misses(), 3u);
}

TEST_F(RecordsFollow, FollowersKeepUpWithSealsMergesAndRetention) {
  Reopen({.Retention = 30min, .SealAge = 1min});
  struct Follower {
    Cursor at;
    int every;  // polls once in this many rounds
    std::int64_t skipped = 0;
    V seen;
  };
  Follower keen{{0, 0}, 1}, slow{{0, 0}, 45};
  V appended;
  std::int64_t n = 0;
  auto poll = [&](Follower& f) {
    for (bool more = true; more;) {
      Followed got = MustFollow(f.at, 4);
      f.skipped += got.Skipped;
      for (const std::string& name : Names(got.Records)) f.seen.push_back(name);
      f.at = got.Next;
      more = !got.Records.empty();
    }
  };
  for (int round = 0; round < 120; ++round) {
    for (int i = 0; i < 3 + round % 4; ++i) {
      Record& r = Add(round % 5 == 4 ? "other" : "app", "r" + std::to_string(n++), std::chrono::microseconds(i));
      appended.emplace_back(r.Name);
    }
    ASSERT_FALSE(AppendBatch());
    Seal();
    for (Follower* f : {&keen, &slow})
      if (round % f->every == 0) poll(*f);
  }
  EXPECT_GT(engine_->Stats().Merged, 0u);
  EXPECT_GT(engine_->Stats().Expired, 0u);
  // The keen follower saw every record once; the slow one missed only what
  // expired before it came, and counted the segments it passed.
  std::multiset<std::string> keen_seen(keen.seen.begin(), keen.seen.end());
  EXPECT_EQ(keen_seen, std::multiset<std::string>(appended.begin(), appended.end()));
  EXPECT_EQ(keen.skipped, 0);
  std::set<std::string> slow_seen(slow.seen.begin(), slow.seen.end());
  EXPECT_EQ(slow_seen.size(), slow.seen.size());
  EXPECT_LT(slow.seen.size(), appended.size());
  EXPECT_GT(slow.skipped, 0);
  for (const std::string& name : slow.seen) EXPECT_TRUE(keen_seen.contains(name));
}

TEST_F(RecordsFollow, ReadsRunBesideAppendsSealsAndMerges) {
  // One thread appends and seals (and so merges); two read pages and follow
  // meanwhile, sharing the follow cache and the readers' scratch.
  constexpr int kRounds = 60, kPerRound = 5;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    testing::OwnedRecords recs;
    for (int round = 0; round < kRounds; ++round) {
      recs.records.clear();
      for (int i = 0; i < kPerRound; ++i) {
        Record& r = recs.Add(UnixNanos(clock_.Now()) + i, "w" + std::to_string(round * kPerRound + i));
        r.Stream = "app";
      }
      EXPECT_FALSE(engine_->Append(ctx_, recs.records));
      clock_.Advance(1min);
      EXPECT_FALSE(engine_->Maintain(ctx_));
    }
    done = true;
  });
  auto reader = [&](std::multiset<std::string>& seen) {
    Cursor at;
    for (bool last = false; !last;) {
      last = done.load();
      auto page = engine_->Scan(ctx_, {.Newest = true, .Limit = 50});
      EXPECT_TRUE(page) << page.error().Text();
      for (bool more = true; more;) {
        auto f = engine_->Follow(ctx_, at, 7);
        ASSERT_TRUE(f) << f.error().Text();
        for (const Record& r : f->Records) seen.emplace(r.Name);
        more = !f->Records.empty();
        at = f->Next;
      }
    }
  };
  std::multiset<std::string> a, b;
  std::thread ra([&] { reader(a); }), rb([&] { reader(b); });
  writer.join();
  ra.join();
  rb.join();
  EXPECT_EQ(a.size(), static_cast<std::size_t>(kRounds * kPerRound));
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::set<std::string>(a.begin(), a.end()).size(), a.size());
  EXPECT_GT(engine_->Stats().Merged, 0u);
}

TEST_F(RecordsFollow, RefusedCursorsAndLimits) {
  auto bad = engine_->Follow(ctx_, {-1, 0}, 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrInvalidRequest));
  EXPECT_EQ(bad.error().Text(), "invalid request: cursor {Segment:-1 Row:0}");
  auto row = engine_->Follow(ctx_, {3, -2}, 0);
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().Text(), "invalid request: cursor {Segment:3 Row:-2}");
  auto limit = engine_->Follow(ctx_, {}, 10001);
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error().Text(), "invalid request: a limit of 10001 records, not 1 to 10000");
  EXPECT_EQ(engine_->Stats().Queries, 0u);
}

TEST_F(RecordsFollow, DamageStopsTheFollowerWhereItStands) {
  for (int seg = 0; seg < 4; ++seg) SealSegment("m", 5, "m" + std::to_string(seg) + "-");
  SealSegment("z", 3, "z");
  struct Case {
    const char* damage;
    const char* mend;
    Cursor at;
    std::int64_t segment;
    std::string reason;
  } cases[] = {
      {"update segments set holder = 99 where id = 3", "update segments set holder = 1 where id = 3", {3, 0}, 3,
       "place 3 names segment 99, which is gone"},
      {"update blocks set count = count - 1 where segment = 5", "update blocks set count = count + 1 where segment = 5",
       {5, 0}, 5, "segment record count"},
      {"update segments set last_block = last_block + 1 where id = 1",
       "update segments set last_block = last_block - 1 where id = 1", {2, 0}, 1, "segment block coverage"},
  };
  for (const Case& c : cases) {
    Exec(c.damage);
    auto f = engine_->Follow(ctx_, c.at, 0);
    ASSERT_FALSE(f) << c.damage;
    EXPECT_EQ(f.error().Text().rfind("records: follow: ", 0), 0u) << f.error().Text();
    const DamageError* d = As<DamageError>(f.error());
    ASSERT_NE(d, nullptr) << f.error().Text();
    EXPECT_EQ(d->Damage.Segment, c.segment) << c.damage;
    EXPECT_EQ(d->Damage.Reason, "corrupt data: records: " + c.reason) << c.damage;
    EXPECT_FALSE(engine_->Follow(ctx_, c.at, 0)) << "fails again: " << c.damage;
    Exec(c.mend);
    EXPECT_TRUE(engine_->Follow(ctx_, c.at, 0)) << c.damage;
  }
  EXPECT_EQ(engine_->Damages().size(), 3u);
}

TEST_F(RecordsFollow, ABlockThatDoesNotDecodeNamesItself) {
  SealSegment("a", 3, "a");
  Exec("update blocks set body = cast(substr(body, 1, 5) || x'7f' || substr(body, 7) as blob)");
  for (int i = 0; i < 2; ++i) {
    auto f = engine_->Follow(ctx_, {1, 1}, 0);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Text(),
              "records: follow: segment 1 of \"a\": corrupt data: records: block checksum\nblock 1");
  }
  ASSERT_EQ(engine_->Damages().size(), 1u);
  EXPECT_EQ(engine_->Damages()[0].Reason, "corrupt data: records: block checksum\nblock 1");
}

}  // namespace
}  // namespace quernhold::records
