#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "quernhold/kv/kv_test_util.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv {
namespace {

using namespace std::chrono_literals;
using WriteTest = testing::KvFixture;

TEST_F(WriteTest, SetEntryVersionsAndExpiry) {
  auto b = Open_<std::string>("w");
  auto first = b.SetEntry(ctx_, "k", "v1");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->ExpiresAt.IsZero());
  EXPECT_EQ(first->Version.Revision(), 1);
  auto ttl = b.SetEntry(ctx_, "k", "v2", {TTL(1h)});
  EXPECT_EQ(ttl->ExpiresAt.UnixMilli(), NowMs() + 3'600'000);
  auto again = b.SetEntry(ctx_, "k", "v3");  // keeps the live row's expiry
  EXPECT_EQ(again->ExpiresAt, ttl->ExpiresAt);
  EXPECT_GT(again->Version, ttl->Version);

  // IfVersion: met, then a stale version, an absent key, an expired row.
  EXPECT_FALSE(b.Set(ctx_, "k", "v4", {IfVersion(again->Version)}));
  Error stale = b.Set(ctx_, "k", "v5", {IfVersion(again->Version)});
  EXPECT_TRUE(Is(stale, ErrStateChanged));
  EXPECT_EQ(stale.Text(), "kv: bucket \"w\", key \"k\": state changed: the key is not live at the version given");
  EXPECT_EQ(b.Get(ctx_, "k")->first, "v4");
  EXPECT_TRUE(Is(b.Set(ctx_, "absent", "x", {IfVersion(again->Version)}), ErrStateChanged));
  auto exp = b.SetEntry(ctx_, "e", "x", {TTL(1s)});
  clock_.Advance(1s);  // expires == now: no longer live
  EXPECT_FALSE(b.Get(ctx_, "e")->second);
  EXPECT_TRUE(Is(b.Set(ctx_, "e", "y", {IfVersion(exp->Version)}), ErrStateChanged));

  // Option refusals.
  EXPECT_NE(b.Set(ctx_, "k", "x", {TTL(0s)}).Text().find("a TTL of 0s"), std::string::npos);
  EXPECT_NE(b.Set(ctx_, "k", "x", {ExpireAt(Time())}).Text().find("a zero expiry"), std::string::npos);
  EXPECT_NE(b.Set(ctx_, "k", "x", {IfVersion(Version())}).Text().find("IfVersion with no version"), std::string::npos);
  EXPECT_NE(b.Set(ctx_, "k", "x", {TTL(1s), ExpireAt(clock_.Now())}).Text().find("both TTL and ExpireAt"),
            std::string::npos);
  // Both TTL and ExpireAt is the error reported, whatever option was refused before.
  EXPECT_NE(b.Set(ctx_, "k", "x", {IfVersion(Version()), TTL(1s), ExpireAt(clock_.Now())}).Text().find(
                "both TTL and ExpireAt"),
            std::string::npos);
}

TEST_F(WriteTest, DefaultLifetimeOverExpiredAndNeverExpiringRows) {
  auto b = Open_<std::string>("d", {DefaultTTL(10s)});
  ASSERT_FALSE(b.Set(ctx_, "forever", "x", {ExpireAt(Time::UnixMilli(NowMs() + 5000))}));
  clock_.Advance(6s);
  auto over = b.SetEntry(ctx_, "forever", "y");  // over an expired row: the default from now
  EXPECT_EQ(over->ExpiresAt.UnixMilli(), NowMs() + 10'000);

  Exec("insert into cells (bucket, path, version, value) values (" + std::to_string(b.core().id()) +
       ", x'026e', 100, x'00')");
  auto never = b.SetEntry(ctx_, "n", "z");
  EXPECT_TRUE(never->ExpiresAt.IsZero());  // a live row that never expires stays so
}

// Rows under a Clear mark with a version up to the mark's are gone to every
// read and write; rows written after it are not.
TEST_F(WriteTest, RowsHiddenByClearMarks) {
  auto b = Open_<std::string>("h", {DefaultTTL(1h)});
  auto other = Open_<std::string>("o");
  auto hex = [](const std::string& bytes) {
    std::string out = "x'";
    for (unsigned char c : bytes) out += Sprintf("%02x", c);
    return out + "'";
  };
  auto mark = [&](const std::string& prefix) {
    Exec("insert or replace into branches (bucket, prefix, cleared) values (" + std::to_string(b.core().id()) + ", " +
         hex(prefix) + ", " + std::to_string(kv_->revision()) + ")");
  };
  const auto seven = b.Of("u1", 2, 3, 4, 5, 6, 7);
  const auto eight = seven.Of(8);
  const auto level7 = b.Of(1, 2, 3, 4, 5, 6, 7);
  struct Branch {
    const char* name;
    Bucket<std::string> branch;
  } branches[] = {{"root", b},           {"u1", b.Of("u1")},          {"u1/u2", b.Of("u1", "u2")},
                  {"seven", seven},      {"eight", eight},            {"u10", b.Of("u10")},
                  {"level7", level7},    {"level8", level7.Of(8)}};
  for (auto& br : branches) ASSERT_FALSE(br.branch.Set(ctx_, "k", "v", {TTL(2h)})) << br.name;
  ASSERT_FALSE(other.Of("u1").Set(ctx_, "k", "v"));

  mark(b.Of("u1").core().prefix());   // the first level
  mark(level7.core().prefix());       // a seventh level: only the general test sees it
  const std::set<std::string> hidden = {"u1", "u1/u2", "seven", "eight", "level7", "level8"};
  for (auto& br : branches) {
    const bool gone = hidden.contains(br.name);
    EXPECT_EQ(*br.branch.Has(ctx_, "k"), !gone) << br.name;
    auto got = br.branch.GetEntry(ctx_, "k");
    ASSERT_TRUE(got) << br.name;
    EXPECT_EQ(got->second, !gone) << br.name;
    EXPECT_EQ(br.branch.Scan(ctx_, {})->Entries.size(), gone ? 0u : 1u) << br.name;
  }
  EXPECT_TRUE(*other.Of("u1").Has(ctx_, "k"));  // marks are per bucket

  // Writes treat a hidden row as absent.
  auto u1 = b.Of("u1");
  EXPECT_TRUE(Is(u1.Set(ctx_, "k", "w", {IfVersion(Version::FromRevision(2))}), ErrStateChanged));
  EXPECT_FALSE(*u1.Touch(ctx_, "k", {TTL(1s)}));
  EXPECT_FALSE(u1.Take(ctx_, "k")->second);
  EXPECT_TRUE(Is(u1.Delete(ctx_, "k", {IfVersion(Version::FromRevision(2))}), ErrStateChanged));
  auto again = u1.SetEntryIfAbsent(ctx_, "k", "again");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->second);
  EXPECT_EQ(again->first.ExpiresAt.UnixMilli(), NowMs() + 3'600'000);  // the default, not the hidden row's 2 h
  EXPECT_EQ(u1.Get(ctx_, "k")->first, "again");  // written after the mark: seen
  EXPECT_FALSE(*u1.Of("u2").Has(ctx_, "k"));
  ASSERT_FALSE(b.Of("u1", "u2").Delete(ctx_, "k"));  // without IfVersion it goes in any state
  EXPECT_EQ(Count("select count(*) from cells where path = " + hex(b.Of("u1", "u2").core().prefix() + "\x02k")), 0);

  // A mark at the root hides the whole bucket up to its revision.
  mark("");
  for (auto& br : branches) EXPECT_FALSE(*br.branch.Has(ctx_, "k")) << br.name;
  ASSERT_FALSE(b.Set(ctx_, "k", "new"));
  EXPECT_EQ(b.Get(ctx_, "k")->first, "new");
}

TEST_F(WriteTest, ValuesMoveBetweenInlineAndSpilled) {
  auto b = Open_<std::string>("s");
  ASSERT_FALSE(b.Set(ctx_, "k", std::string(100, 'a')));
  ASSERT_FALSE(b.Set(ctx_, "k", std::string(600, 'b')));
  EXPECT_EQ(Count("select count(*) from spilled"), 1);
  EXPECT_EQ(Count("select value is null from cells"), 1);
  ASSERT_FALSE(b.Set(ctx_, "k", std::string(700, 'c')));
  EXPECT_EQ(Count("select count(*) from spilled"), 1);
  ASSERT_FALSE(b.Set(ctx_, "k", std::string(100, 'd')));
  EXPECT_EQ(Count("select count(*) from spilled"), 0);
  EXPECT_EQ(b.Get(ctx_, "k")->first, std::string(100, 'd'));
}

// A Set runs as one statement unless it must read the old cell first; a
// Clear mark anywhere in a bucket makes every Set of it read first. The
// same Sets on a bucket with and without such a mark store the same rows,
// column for column and type for type, and report the same expiry.
TEST_F(WriteTest, SetsStoreTheSameRowsWhetherOrNotTheyReadTheOldCell) {
  enum Opt { None, Ttl, At };
  struct Step {
    std::string key;
    std::size_t size;  // past 512 bytes a value is spilled
    Opt opt;
    Duration advance;  // of the clock, before the Set
  };
  const std::vector<Step> steps = {
      {"new", 10, None, {}},        {"new", 20, None, {}},        {"ttl", 10, Ttl, {}},
      {"ttl", 20, None, {}},        {"ttl", 30, None, 2h},        {"at", 10, At, {}},
      {"at", 20, Ttl, {}},          {"big", 600, None, {}},       {"big", 700, None, {}},
      {"big", 10, None, {}},        {"small", 10, None, {}},      {"small", 900, Ttl, {}},
      {"small", 900, None, 3h},     {"new", 800, At, {}},         {"new", 5, None, {}},
  };
  for (const bool lifetime : {false, true}) {
    SCOPED_TRACE(lifetime ? "with a default lifetime" : "without a default lifetime");
    const std::string tag = lifetime ? "1" : "0";
    auto fast = lifetime ? Open_<std::string>("fast" + tag, {DefaultTTL(1h)}) : Open_<std::string>("fast" + tag);
    auto slow = lifetime ? Open_<std::string>("slow" + tag, {DefaultTTL(1h)}) : Open_<std::string>("slow" + tag);
    const auto marked = slow.Of("zz");
    std::string zz = "x'";
    for (unsigned char c : marked.core().prefix()) zz += Sprintf("%02x", c);
    Exec("insert into branches (bucket, prefix, cleared) values (" + std::to_string(slow.core().id()) + ", " + zz +
         "', 0)");
    for (std::size_t i = 0; i < steps.size(); i++) {
      const Step& st = steps[i];
      SCOPED_TRACE(::testing::Message() << "step " << i << " " << st.key);
      clock_.Advance(st.advance);
      std::vector<Option> o;
      if (st.opt == Ttl) o.push_back(TTL(90min));
      if (st.opt == At) o.push_back(ExpireAt(clock_.Now().Add(5h)));
      const std::string value(st.size, static_cast<char>('a' + i));
      auto f = fast.SetEntry(ctx_, st.key, value, o);
      auto s = slow.SetEntry(ctx_, st.key, value, o);
      ASSERT_TRUE(f) << f.error().Text();
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(f->ExpiresAt, s->ExpiresAt);
      EXPECT_EQ(s->Version.Revision(), f->Version.Revision() + 1);
    }
    const std::string f_id = std::to_string(fast.core().id()), s_id = std::to_string(slow.core().id());
    const std::int64_t rows = Count("select count(*) from cells where bucket = " + f_id);
    EXPECT_EQ(rows, 5);
    EXPECT_EQ(Count("select count(*) from cells where bucket = " + s_id), rows);
    EXPECT_EQ(Count("select count(*) from cells as f join cells as s on s.bucket = " + s_id +
                    " and s.path = f.path and s.version = f.version + 1 and s.expires is f.expires"
                    " and typeof(s.expires) = typeof(f.expires) and s.value is f.value"
                    " and typeof(s.value) = typeof(f.value) and (s.spill is null) = (f.spill is null)"
                    " and (select value from spilled where id = s.spill) is (select value from spilled where id = f.spill)"
                    " where f.bucket = " + f_id),
              rows);
  }
  // Every spilled value belongs to a cell.
  EXPECT_EQ(Count("select count(*) from spilled where id not in (select spill from cells where spill is not null)"), 0);
}

TEST_F(WriteTest, SetIfAbsent) {
  auto b = Open_<std::string>("a");
  auto w = b.SetEntryIfAbsent(ctx_, "k", "first");
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_TRUE(w->second);
  const std::int64_t rev = kv_->revision();
  auto kept = b.SetEntryIfAbsent(ctx_, "k", "second");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->second);
  EXPECT_EQ(kept->first.Value, "first");
  EXPECT_EQ(kept->first.Version, w->first.Version);
  EXPECT_EQ(kv_->revision(), rev);  // no revision taken

  ASSERT_FALSE(b.Set(ctx_, "e", std::string(600, 'x'), {TTL(1s)}));
  clock_.Advance(2s);
  auto over = b.SetEntryIfAbsent(ctx_, "e", "new");
  EXPECT_TRUE(over->second);
  EXPECT_EQ(Count("select count(*) from spilled"), 0);  // the expired row's spilled value went with it

  auto refused = b.SetEntryIfAbsent(ctx_, "z", "x", {IfVersion(w->first.Version)});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("IfVersion with SetIfAbsent"), std::string::npos);
}

TEST_F(WriteTest, TakeTouchDelete) {
  auto b = Open_<std::string>("t");
  auto absent = b.Take(ctx_, "none");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->second);
  auto e = b.SetEntry(ctx_, "big", std::string(2000, 'x'));
  EXPECT_TRUE(Is(b.Take(ctx_, "big", {IfVersion(Version::FromRevision(e->Version.Revision() + 1))}).error(),
                 ErrStateChanged));
  auto taken = b.Take(ctx_, "big", {IfVersion(e->Version), TTL(1s)});
  ASSERT_TRUE(taken) << taken.error().Text();
  EXPECT_EQ(taken->first.size(), 2000u);
  EXPECT_EQ(Count("select count(*) from cells"), 0);
  EXPECT_EQ(Count("select count(*) from spilled"), 0);
  EXPECT_TRUE(Is(b.Take(ctx_, "big", {IfVersion(e->Version)}).error(), ErrStateChanged));

  // Touch: refused without a lifetime, absent is false, the version stays.
  ASSERT_FALSE(b.Set(ctx_, "k", "v"));
  auto no = b.Touch(ctx_, "k");
  ASSERT_FALSE(no);
  EXPECT_NE(no.error().Text().find("Touch needs kv.TTL or kv.ExpireAt, or the bucket's DefaultTTL"), std::string::npos);
  auto d = Open_<std::string>("t10", {DefaultTTL(10s)});
  auto v = d.SetEntry(ctx_, "k", "v");
  EXPECT_FALSE(*d.Touch(ctx_, "absent"));
  clock_.Advance(3s);
  EXPECT_TRUE(*d.Touch(ctx_, "k"));
  auto after = d.GetEntry(ctx_, "k");
  EXPECT_EQ(after->first.ExpiresAt.UnixMilli(), NowMs() + 10'000);
  EXPECT_EQ(after->first.Version, v->Version);
  EXPECT_TRUE(Is(d.Touch(ctx_, "k", {IfVersion(Version::FromRevision(999))}).error(), ErrStateChanged));
  EXPECT_TRUE(*d.Touch(ctx_, "k", {ExpireAt(Time::UnixMilli(NowMs() - 1))}));  // expires at once
  EXPECT_FALSE(*d.Has(ctx_, "k"));

  // Delete: absent succeeds; an expired row goes without IfVersion, stays with it.
  EXPECT_FALSE(b.Delete(ctx_, "absent"));
  auto x = b.SetEntry(ctx_, "x", std::string(900, 'x'), {TTL(1s)});
  clock_.Advance(2s);
  EXPECT_TRUE(Is(b.Delete(ctx_, "x", {IfVersion(x->Version)}), ErrStateChanged));
  EXPECT_EQ(Count("select count(*) from spilled"), 1);
  EXPECT_FALSE(b.Delete(ctx_, "x"));
  EXPECT_EQ(Count("select count(*) from spilled"), 0);
  auto y = b.SetEntry(ctx_, "y", "v");
  EXPECT_TRUE(Is(b.Delete(ctx_, "y", {IfVersion(Version::FromRevision(y->Version.Revision() + 5))}), ErrStateChanged));
  EXPECT_FALSE(b.Delete(ctx_, "y", {IfVersion(y->Version)}));
  EXPECT_FALSE(*b.Has(ctx_, "y"));
}

}  // namespace
}  // namespace quernhold::kv
