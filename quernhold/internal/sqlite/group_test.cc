// Group commit: how queued writes form groups, and what each write learns
// when its own function, its context or its group fails.
#include "quernhold/internal/sqlite/group.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quernhold/internal/sqlite/file.h"
#include "quernhold/internal/sqlite/group_internal.h"
#include "quernhold/internal/sqlite/statement_cache.h"
#include "quernhold/internal/testutil/testutil.h"

namespace quernhold::internal::sqlite {

class GroupTestPeer {
 public:
  static std::size_t Queued(File& f) {
    std::lock_guard g(f.writes_->mu_);
    return f.writes_->size_;
  }
};

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fault injection and a count of the writer's commits, installed on every
// connection.
struct Hooks {
  std::atomic<int> commits{0};
  std::atomic<bool> fail_begin{false};
  std::atomic<bool> fail_commit{false};
  std::mutex mu;
  std::vector<std::thread::id> committers;  // the thread of each commit
};

Config Hooked(Hooks* h) {
  Config c;
  c.Readers = 2;
  // The groups of these tests must not outlast their hold, which is no
  // bound worth checking on a loaded machine under a sanitizer (a group of
  // 1024 writes can take longer than the default 10 s); the test of the
  // hold sets its own.
  c.GroupHold = std::chrono::minutes(10);
  c.Connected = [h](sqlite3* db) -> Error {
    // Durability is not what these tests look at.
    sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    sqlite3_commit_hook(
        db,
        [](void* p) -> int {
          auto* hooks = static_cast<Hooks*>(p);
          if (hooks->fail_commit) return 1;
          ++hooks->commits;
          std::lock_guard g(hooks->mu);
          hooks->committers.push_back(std::this_thread::get_id());
          return 0;
        },
        h);
    sqlite3_set_authorizer(
        db,
        [](void* p, int action, const char* a1, const char*, const char*, const char*) -> int {
          auto* hooks = static_cast<Hooks*>(p);
          if (action == SQLITE_TRANSACTION && hooks->fail_begin && a1 && std::strcmp(a1, "BEGIN") == 0)
            return SQLITE_DENY;
          return SQLITE_OK;
        },
        h);
    return {};
  };
  return c;
}

class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(Hooked(&hooks_)); }
  void TearDown() override {
    if (file_) {
      EXPECT_FALSE(file_->Close());
    }
  }

  void Open(Config c) {
    if (file_) {
      EXPECT_FALSE(file_->Close());
    }
    auto f = File::Open(Context(), dir_.Join("g.db"), std::move(c));
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    file_ = std::move(*f);
    ASSERT_FALSE(file_->Update(Context(), [](Tx& tx) -> Error {
      auto r = tx.ExecContext(Context(), "create table if not exists t(id integer primary key, grp integer)");
      return r ? Error() : r.error();
    }));
  }

  // A write that stores its id with the number of commits so far: writes
  // of one group store the same number.
  Error Insert(Writer& w, std::int64_t id) {
    auto r = w.ExecContext(Context(), "insert into t values(?, ?)", {Arg(id), Arg(hooks_.commits.load())});
    return r ? Error() : r.error();
  }

  std::int64_t Count(std::string_view where = "1") {
    std::int64_t n = -1;
    Error err = file_->View(Context(), [&](Tx& tx) {
      return QueryRow(Context(), tx, "select count(*) from t where " + std::string(where)).Scan(n);
    });
    EXPECT_FALSE(err) << err.Text();
    return n;
  }

  // Group sizes in commit order, from what the writes stored.
  std::vector<std::int64_t> GroupSizes() {
    std::map<std::int64_t, std::int64_t> by;
    Error err = file_->View(Context(), [&](Tx& tx) -> Error {
      auto rows = tx.QueryContext(Context(), "select grp, count(*) from t group by grp order by grp");
      if (!rows) return rows.error();
      while (rows->Next()) {
        std::int64_t g = 0, n = 0;
        if (Error e = rows->Scan(g, n)) return e;
        by[g] = n;
      }
      return rows->Err();
    });
    EXPECT_FALSE(err) << err.Text();
    std::vector<std::int64_t> out;
    for (auto& [g, n] : by) out.push_back(n);
    return out;
  }

  void WaitQueued(std::size_t n) {
    for (int i = 0; i < 20000 && GroupTestPeer::Queued(*file_) != n; i++)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    ASSERT_EQ(GroupTestPeer::Queued(*file_), n);
  }

  testutil::TempDir dir_;
  Hooks hooks_;
  std::unique_ptr<File> file_;
};

// Holds the write slot with an open Update until released.
class SlotHolder {
 public:
  explicit SlotHolder(File& f, std::function<void()> inside = {}) {
    thread_ = std::thread([&f, this, inside] {
      Error err = f.Update(Context(), [&](Tx&) {
        if (inside) inside();
        in_.Fire();
        out_.Wait();
        return Error();
      });
      EXPECT_FALSE(err) << err.Text();
    });
    in_.Wait();
  }
  void Release() {
    out_.Fire();
    if (thread_.joinable()) thread_.join();
  }
  ~SlotHolder() { Release(); }

 private:
  std::thread thread_;
  Signal in_, out_;
};

// Grouped writes on threads of their own, started one after the other so
// that they queue in order.
class Writes {
 public:
  ~Writes() { Join(); }
  void Start(File& f, std::function<Error(Writer&)> fn, std::int64_t bytes = 0, const Context& ctx = Context(),
             Functions want = Functions::Any) {
    auto slot = std::make_unique<Slot>();
    Slot* s = slot.get();
    slots_.push_back(std::move(slot));
    s->thread = std::thread([&f, s, fn = std::move(fn), bytes, ctx, want] {
      try {
        s->err = f.UpdateGrouped(ctx, bytes, fn, want);
      } catch (const std::exception& e) {
        s->thrown = e.what();
      }
    });
  }
  void Join() {
    for (auto& s : slots_)
      if (s->thread.joinable()) s->thread.join();
  }
  const Error& Err(std::size_t i) const { return slots_[i]->err; }
  const std::string& Thrown(std::size_t i) const { return slots_[i]->thrown; }
  std::thread& Thread(std::size_t i) { return slots_[i]->thread; }

 private:
  struct Slot {
    std::thread thread;
    Error err;
    std::string thrown;
  };
  std::vector<std::unique_ptr<Slot>> slots_;
};

TEST_F(GroupTest, LoneWriteCommitsAtOnce) {
  const int before = hooks_.commits;
  EXPECT_FALSE(file_->UpdateGrouped(Context(), 10, [&](Writer& w) { return Insert(w, 1); }));
  EXPECT_EQ(hooks_.commits, before + 1);
  EXPECT_EQ(Count(), 1);
  // An ended context queues nothing.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  bool ran = false;
  EXPECT_TRUE(Is(file_->UpdateGrouped(ctx, 10, [&](Writer&) { ran = true; return Error(); }), ErrCanceled));
  EXPECT_FALSE(ran);
}

// A group runs on the writer connection with the functions the first
// queued write that asks for any asks for, with the writes that ask for
// those or for none, in order; the others wait for the next group, on the
// other connection. Writes of the two kinds one after the other keep to a
// connection each. Each write's plan of a prefix GLOB shows which functions
// it ran with: SQLite's own make it an index range.
TEST_F(GroupTest, AGroupHoldsTheWritesOfOneSetOfFunctions) {
  ASSERT_FALSE(file_->Update(Context(), [](Tx& tx) -> Error {
    auto r = tx.ExecContext(Context(), "create table big(s text); create index big_s on big(s)");
    return r ? Error() : r.error();
  }));
  const auto bounded = std::make_shared<const Authorizer>(Authorizer{.bounded = true});
  std::mutex mu;
  std::vector<std::string> ran;  // each write's name and its plan's first word
  std::vector<int> groups;       // the commits before each write ran
  auto write = [&](std::string name, Functions want) {
    return [&, name, want](Writer& w) -> Error {
      Checks checks;
      if (want == Functions::Bounded) checks.authorizer = bounded;
      auto rows =
          w.QueryChecked(Context(), checks, "explain query plan select count(*) from big where s glob 'A*'", {});
      if (!rows) return rows.error();
      std::string plan;
      while (rows->Next()) {
        std::int64_t id = 0, parent = 0, unused = 0;
        if (Error err = rows->Scan(id, parent, unused, plan)) return err;
      }
      if (Error err = Join({rows->Err(), rows->Close()})) return err;
      std::lock_guard g(mu);
      ran.push_back(name + " " + plan.substr(0, plan.find(' ')));
      groups.push_back(hooks_.commits.load());
      return Error();
    };
  };
  ASSERT_FALSE(file_->UpdateGrouped(Context(), 0, write("first", Functions::Bounded), Functions::Bounded));
  Writes writes;
  const std::pair<const char*, Functions> queued[] = {{"a1", Functions::Any},
                                                      {"o1", Functions::Own},
                                                      {"b1", Functions::Bounded},
                                                      {"o2", Functions::Own},
                                                      {"b2", Functions::Bounded}};
  {
    SlotHolder hold(*file_);
    for (std::size_t i = 0; i < std::size(queued); i++) {
      writes.Start(*file_, write(queued[i].first, queued[i].second), 0, Context(), queued[i].second);
      WaitQueued(i + 1);
    }
  }
  writes.Join();
  for (std::size_t i = 0; i < std::size(queued); i++) EXPECT_FALSE(writes.Err(i)) << writes.Err(i).Text();
  EXPECT_THAT(ran, ::testing::ElementsAre("first SCAN", "a1 SEARCH", "o1 SEARCH", "o2 SEARCH", "b1 SCAN", "b2 SCAN"));
  ASSERT_EQ(groups.size(), 6u);
  EXPECT_THAT(std::vector<int>(groups.begin() + 1, groups.begin() + 4), ::testing::Each(groups[1]));
  EXPECT_EQ(groups[4], groups[5]);
  EXPECT_LT(groups[1], groups[4]);

  // Writes of the two kinds one after the other keep to a connection each,
  // and prepare nothing anew.
  ran.clear();
  std::uint64_t prepares = 0;
  for (int i = 0; i < 4; i++) {
    if (i == 1) prepares = CachePrepares();
    EXPECT_FALSE(file_->UpdateGrouped(Context(), 0, write("o", Functions::Own), Functions::Own));
    EXPECT_FALSE(file_->UpdateGrouped(Context(), 0, write("b", Functions::Bounded), Functions::Bounded));
  }
  EXPECT_EQ(CachePrepares(), prepares);
  EXPECT_THAT(ran, ::testing::ElementsAre("o SEARCH", "b SCAN", "o SEARCH", "b SCAN", "o SEARCH", "b SCAN", "o SEARCH",
                                          "b SCAN"));
}

TEST_F(GroupTest, QueuedWritesFormGroupsOfAtMost1024) {
  Writes writes;
  {
    SlotHolder hold(*file_);
    for (int i = 0; i < 1025; i++) writes.Start(*file_, [this, i](Writer& w) { return Insert(w, i); });
    WaitQueued(1025);
  }
  writes.Join();
  for (int i = 0; i < 1025; i++) ASSERT_FALSE(writes.Err(i)) << i << ": " << writes.Err(i).Text();
  EXPECT_THAT(GroupSizes(), ::testing::ElementsAre(1024, 1));
}

TEST_F(GroupTest, WeightsBoundAGroup) {
  constexpr std::int64_t MiB = 1 << 20;
  struct Case {
    std::vector<std::int64_t> bytes;
    std::vector<std::int64_t> groups;
  };
  const std::vector<Case> cases = {
      {{5 * MiB, 5 * MiB}, {1, 1}},
      {{4 * MiB, 4 * MiB}, {2}},
      {{20 * MiB}, {1}},
      {{20 * MiB, 1}, {1, 1}},
      {{1, 8 * MiB - 1, 1}, {2, 1}},
  };
  for (const Case& k : cases) {
    ASSERT_FALSE(file_->Update(Context(), [](Tx& tx) {
      auto r = tx.ExecContext(Context(), "delete from t");
      return r ? Error() : r.error();
    }));
    Writes writes;
    {
      SlotHolder hold(*file_);
      for (std::size_t i = 0; i < k.bytes.size(); i++) {
        writes.Start(*file_, [this, i](Writer& w) { return Insert(w, static_cast<std::int64_t>(i)); }, k.bytes[i]);
        WaitQueued(i + 1);
      }
    }
    writes.Join();
    for (std::size_t i = 0; i < k.bytes.size(); i++) EXPECT_FALSE(writes.Err(i));
    EXPECT_EQ(GroupSizes(), k.groups) << ::testing::PrintToString(k.bytes);
  }
}

TEST_F(GroupTest, ALeaderCommitsSeveralGroupsInARowThenHandsTheLeadOn) {
  // Writes of 4 MiB: two fill a group. Nine queued behind a held writer
  // make five groups; the first leader commits four of them in a row (the
  // lead is not handed to a sleeping thread while writes stay queued),
  // then hands the lead to the ninth write, which commits its own.
  constexpr std::int64_t kBytes = 4 << 20;
  static_assert(Group::kLeadRounds == 4);
  Writes writes;
  {
    SlotHolder hold(*file_);
    for (int i = 0; i < 9; i++) {
      writes.Start(*file_, [this, i](Writer& w) { return Insert(w, i); }, kBytes);
      WaitQueued(static_cast<std::size_t>(i + 1));
    }
  }
  writes.Join();
  for (int i = 0; i < 9; i++) ASSERT_FALSE(writes.Err(i)) << i << ": " << writes.Err(i).Text();
  EXPECT_THAT(GroupSizes(), ::testing::ElementsAre(2, 2, 2, 2, 1));
  std::lock_guard g(hooks_.mu);
  ASSERT_GE(hooks_.committers.size(), 5u);
  // The groups' commits are the last five.
  const std::vector<std::thread::id> c(hooks_.committers.end() - 5, hooks_.committers.end());
  EXPECT_EQ(c[1], c[0]);
  EXPECT_EQ(c[2], c[0]);
  EXPECT_EQ(c[3], c[0]);
  EXPECT_NE(c[4], c[0]);
}

TEST_F(GroupTest, AFailingWriteRollsBackOnlyItsOwnSavepoint) {
  const Error mine = Error::New("mine");
  struct Case {
    std::string name;
    int failing;  // which of the three fails
    bool throws;
  };
  const std::vector<Case> cases = {
      {"middle returns an error", 1, false},
      {"middle throws", 1, true},
      {"leader throws", 0, true},
  };
  std::int64_t id = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Writes writes;
    const std::int64_t first = id;
    {
      SlotHolder hold(*file_);
      for (int i = 0; i < 3; i++) {
        const std::int64_t my = id++;
        const bool fails = i == k.failing;
        const bool throws = k.throws;
        writes.Start(*file_, [this, my, fails, throws, mine](Writer& w) -> Error {
          if (Error err = Insert(w, my)) return err;
          if (!fails) return {};
          if (throws) throw std::runtime_error("boom");
          return mine;
        });
        WaitQueued(i + 1);
      }
    }
    writes.Join();
    for (int i = 0; i < 3; i++) {
      if (i != k.failing) {
        EXPECT_FALSE(writes.Err(i)) << writes.Err(i).Text();
        EXPECT_EQ(writes.Thrown(i), "");
      } else if (k.throws) {
        EXPECT_EQ(writes.Thrown(i), "boom");
      } else {
        EXPECT_TRUE(Is(writes.Err(i), mine)) << writes.Err(i).Text();
      }
      EXPECT_EQ(Count("id = " + std::to_string(first + i)), i == k.failing ? 0 : 1);
    }
    EXPECT_EQ(Count("id >= " + std::to_string(first)), 2);
  }
}

// A hook that counts the writes that stayed and stores the count once, as
// a row of its own, at the end of the group.
class CountingEnd final : public GroupEnd {
 public:
  void WriteEnded(bool kept) noexcept override { (kept ? kept_ : dropped_)++; }
  Error Run(const Context& ctx, Writer& w) override {
    ++runs_;
    if (fail_) return fail_;
    auto r = w.ExecContext(ctx, "insert into t values(?, ?)", {Arg(1000 + kept_), Arg(-1)});
    return r ? Error() : r.error();
  }
  int kept_ = 0, dropped_ = 0, runs_ = 0;
  Error fail_;
};

TEST_F(GroupTest, AGroupEndHookRunsOnceAfterTheWritesThatStayed) {
  const Error mine = Error::New("mine");
  struct Case {
    std::string name;
    int failing;  // which of the three writes fails, or -1
    bool hook_fails;
  };
  const std::vector<Case> cases = {
      {"all stay", -1, false},
      {"the first fails", 0, false},
      {"the last fails", 2, false},
      {"the hook fails", -1, true},
  };
  std::int64_t id = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_FALSE(file_->Update(Context(), [](Tx& tx) {
      auto r = tx.ExecContext(Context(), "delete from t");
      return r ? Error() : r.error();
    }));
    CountingEnd hook;
    if (k.hook_fails) hook.fail_ = Error::New("the hook failed");
    std::vector<Deferred> deferred(3);
    Writes writes;
    {
      SlotHolder hold(*file_);
      for (int i = 0; i < 3; i++) {
        const std::int64_t my = id++;
        writes.Start(*file_, [&, my, i](Writer& w) -> Error {
          deferred[static_cast<std::size_t>(i)] = AtGroupEnd(w, hook);
          if (Error err = Insert(w, my)) return err;
          return i == k.failing ? mine : Error();
        });
        WaitQueued(static_cast<std::size_t>(i + 1));
      }
    }
    writes.Join();
    EXPECT_THAT(deferred, ::testing::ElementsAre(Deferred::First, Deferred::Again, Deferred::Again));
    EXPECT_EQ(hook.runs_, 1);
    EXPECT_EQ(hook.dropped_, k.failing >= 0 ? 1 : 0);
    for (int i = 0; i < 3; i++) {
      if (k.hook_fails) {
        EXPECT_THAT(writes.Err(i).Text(), HasSubstr("rolled back with its group: the hook failed"));
      } else if (i == k.failing) {
        EXPECT_TRUE(Is(writes.Err(i), mine)) << writes.Err(i).Text();
      } else {
        EXPECT_FALSE(writes.Err(i)) << writes.Err(i).Text();
      }
    }
    if (k.hook_fails) {
      EXPECT_EQ(Count(), 0);
    } else {
      const int kept = k.failing >= 0 ? 2 : 3;
      EXPECT_EQ(Count("id < 1000"), kept);
      EXPECT_EQ(Count("id = " + std::to_string(1000 + kept) + " and grp = -1"), 1);
      // The hook's row went into the writes' own commit.
      EXPECT_THAT(GroupSizes(), ::testing::ElementsAre(1, kept));
    }
  }
  // A write outside any group is told to do the work itself.
  CountingEnd hook;
  ASSERT_FALSE(file_->UpdatePrepared(Context(), [&](Writer& w) -> Error {
    EXPECT_EQ(AtGroupEnd(w, hook), Deferred::No);
    return {};
  }));
  // A Writer that keeps its deadline belongs to its group all the same.
  ASSERT_FALSE(file_->UpdateGrouped(Context(), 0, [&](Writer& w) -> Error {
    EXPECT_EQ(AtGroupEnd(UntilDeadline(w), hook), Deferred::First);
    return {};
  }));
  EXPECT_EQ(hook.runs_, 1);
}

TEST_F(GroupTest, FollowerCancelledBeforeOrAfterItIsTaken) {
  // Cancelled while queued: its context's error, its function never runs.
  {
    auto [ctx, cancel] = WithCancel(Context());
    std::atomic<bool> ran{false};
    Writes writes;
    {
      SlotHolder hold(*file_);
      writes.Start(*file_, [this](Writer& w) { return Insert(w, 1); });
      WaitQueued(1);
      writes.Start(*file_, [&](Writer&) { ran = true; return Error(); }, 0, ctx);
      WaitQueued(2);
      cancel();
      writes.Thread(1).join();
      EXPECT_TRUE(Is(writes.Err(1), ErrCanceled)) << writes.Err(1).Text();
      WaitQueued(1);
    }
    writes.Join();
    EXPECT_FALSE(writes.Err(0));
    EXPECT_FALSE(ran);
  }
  // Cancelled once taken: it gets its write's outcome.
  {
    auto [ctx, cancel] = WithCancel(Context());
    Signal running, go;
    Writes writes;
    {
      SlotHolder hold(*file_);
      writes.Start(*file_, [&](Writer& w) {
        running.Fire();
        go.Wait();
        return Insert(w, 2);
      });
      WaitQueued(1);
      writes.Start(*file_, [this](Writer& w) { return Insert(w, 3); }, 0, ctx);
      WaitQueued(2);
    }
    running.Wait();
    cancel();
    go.Fire();
    writes.Join();
    EXPECT_FALSE(writes.Err(0));
    EXPECT_FALSE(writes.Err(1)) << writes.Err(1).Text();
    EXPECT_EQ(Count("id in (2, 3)"), 2);
  }
}

TEST_F(GroupTest, LeaderCancelledWhileWaitingForTheWriterResigns) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> ran{false};
  Writes writes;
  {
    SlotHolder hold(*file_);
    writes.Start(*file_, [&](Writer&) { ran = true; return Error(); }, 0, ctx);
    WaitQueued(1);
    writes.Start(*file_, [this](Writer& w) { return Insert(w, 1); });
    writes.Start(*file_, [this](Writer& w) { return Insert(w, 2); });
    WaitQueued(3);
    cancel();
    writes.Thread(0).join();
    EXPECT_TRUE(Is(writes.Err(0), ErrCanceled)) << writes.Err(0).Text();
  }
  writes.Join();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(writes.Err(1));
  EXPECT_FALSE(writes.Err(2));
  EXPECT_THAT(GroupSizes(), ::testing::ElementsAre(2));
}

TEST_F(GroupTest, WaitedIsCalledOnceAfterPatience) {
  constexpr auto kPatience = std::chrono::milliseconds(20);
  std::mutex mu;
  std::vector<std::string> labels;
  Signal waited;
  Config c = Hooked(&hooks_);
  c.Patience = kPatience;
  c.Waited = [&](std::string_view label) {
    std::lock_guard g(mu);
    labels.emplace_back(label);
    waited.Fire();
  };
  Open(std::move(c));
  // A write that finds the writer free does not call it.
  EXPECT_FALSE(file_->UpdateGroupedAs(Context(), "quick", 0, [this](Writer& w) { return Insert(w, 1); }));
  std::thread t;
  Error err;
  SteadyTime started;
  {
    SlotHolder hold(*file_);
    started = SteadyClock::now();
    t = std::thread([&] {
      err = file_->UpdateGroupedAs(Context(), "kv", 0, [this](Writer& w) { return Insert(w, 2); });
    });
    // The writer stays held until the write has waited its patience, however
    // slowly the machine lets the thread get there.
    EXPECT_TRUE(waited.WaitUntil(SteadyClock::now() + std::chrono::seconds(60)));
    EXPECT_GE(SteadyClock::now() - started, kPatience);
  }
  t.join();
  EXPECT_FALSE(err);
  EXPECT_THAT(labels, ::testing::ElementsAre("kv"));
}

TEST_F(GroupTest, BeginFailureRollsEveryWriteBackWithItsGroup) {
  Writes writes;
  {
    SlotHolder hold(*file_, [this] { hooks_.fail_begin = true; });
    for (int i = 0; i < 3; i++) {
      writes.Start(*file_, [this, i](Writer& w) { return Insert(w, i); });
      WaitQueued(i + 1);
    }
  }
  writes.Join();
  hooks_.fail_begin = false;
  for (int i = 0; i < 3; i++) {
    const Error& err = writes.Err(i);
    EXPECT_THAT(err.Text(), StartsWith("rolled back with its group: begin SQLite transaction: ")) << err.Text();
    EXPECT_EQ(Code(err), SQLITE_AUTH) << err.Text();
    EXPECT_FALSE(Is(err, ErrCommitOutcomeUnknown));
  }
  EXPECT_EQ(Count(), 0);
  // The next group goes on as usual.
  EXPECT_FALSE(file_->UpdateGrouped(Context(), 0, [this](Writer& w) { return Insert(w, 9); }));
  EXPECT_EQ(Count(), 1);
}

TEST_F(GroupTest, CommitFailureLeavesTheOutcomeUnknown) {
  const Error mine = Error::New("mine");
  Writes writes;
  {
    SlotHolder hold(*file_);
    for (int i = 0; i < 3; i++) {
      writes.Start(*file_, [&, i](Writer& w) -> Error {
        if (Error err = Insert(w, i)) return err;
        if (i == 1) return mine;
        if (i == 2) hooks_.fail_commit = true;
        return {};
      });
      WaitQueued(i + 1);
    }
  }
  writes.Join();
  hooks_.fail_commit = false;
  EXPECT_TRUE(Is(writes.Err(1), mine));
  EXPECT_FALSE(Is(writes.Err(1), ErrCommitOutcomeUnknown));
  for (int i : {0, 2}) {
    const Error& err = writes.Err(i);
    EXPECT_TRUE(Is(err, ErrCommitOutcomeUnknown)) << err.Text();
    EXPECT_THAT(err.Text(), StartsWith("commit outcome unknown: commit SQLite transaction: ")) << err.Text();
    EXPECT_EQ(Code(err), SQLITE_CONSTRAINT_COMMITHOOK) << err.Text();
  }
  EXPECT_EQ(Count(), 0);
  EXPECT_FALSE(file_->UpdateGrouped(Context(), 0, [this](Writer& w) { return Insert(w, 9); }));
  EXPECT_EQ(Count(), 1);
}

// A write whose own statement commits or rolls back the group's
// transaction: the writes before it may be stored (after a COMMIT they are),
// so no write of the group is told "rolled back"; the later ones never run.
TEST_F(GroupTest, AWriteThatEndsItsGroupsTransactionLeavesTheOutcomeUnknown) {
  std::int64_t id = 0;
  for (std::string_view ending : {"commit", "rollback"}) {
    SCOPED_TRACE(ending);
    Writes writes;
    const std::int64_t first = id;
    {
      SlotHolder hold(*file_);
      for (int i = 0; i < 4; i++) {
        const std::int64_t my = id++;
        writes.Start(*file_, [this, my, i, ending](Writer& w) -> Error {
          if (Error err = Insert(w, my)) return err;
          if (i != 1) return {};
          auto r = w.ExecContext(Context(), ending);
          return r ? Error() : r.error();
        });
        WaitQueued(i + 1);
      }
    }
    writes.Join();
    for (int i = 0; i < 4; i++) {
      const Error& err = writes.Err(i);
      EXPECT_TRUE(Is(err, ErrCommitOutcomeUnknown)) << i << ": " << err.Text();
      EXPECT_THAT(err.Text(), HasSubstr("a grouped write ended its group's transaction")) << i;
      EXPECT_THAT(err.Text(), ::testing::Not(HasSubstr("rolled back"))) << i;
    }
    // The COMMIT stored the first two; nothing ran after it.
    EXPECT_EQ(Count("id >= " + std::to_string(first)), ending == "commit" ? 2 : 0);
    // The writer serves the next group as usual.
    const std::int64_t next = id++;
    EXPECT_FALSE(file_->UpdateGrouped(Context(), 0, [this, next](Writer& w) { return Insert(w, next); }));
    EXPECT_EQ(Count("id = " + std::to_string(next)), 1);
  }
}

// The same inside a transaction the caller holds: a function that commits
// by a statement of its own and returns no error is not told success.
TEST_F(GroupTest, AnUpdateWhoseFunctionEndsItsTransaction) {
  for (std::string_view ending : {"commit", "rollback"}) {
    Error err = file_->UpdatePrepared(Context(), [&](Writer& w) -> Error {
      if (Error e = Insert(w, ending == "commit" ? 100 : 101)) return e;
      auto r = w.ExecContext(Context(), ending);
      return r ? Error() : r.error();
    });
    EXPECT_TRUE(Is(err, ErrCommitOutcomeUnknown)) << ending << ": " << err.Text();
    EXPECT_TRUE(Is(err, ErrTransactionEnded)) << ending;
  }
  EXPECT_EQ(Count("id = 100"), 1);
  EXPECT_EQ(Count("id = 101"), 0);
  EXPECT_FALSE(file_->UpdatePrepared(Context(), [this](Writer& w) { return Insert(w, 102); }));
  EXPECT_EQ(Count("id = 102"), 1);
}

TEST_F(GroupTest, GroupHoldRollsTheWholeGroupBack) {
  // Generous, so that the quick write always runs within it, however
  // loaded the machine.
  constexpr auto kHold = std::chrono::seconds(1);
  Config c = Hooked(&hooks_);
  c.GroupHold = kHold;
  Open(std::move(c));
  struct Case {
    std::string name;
    int slow;  // the write that outlasts the hold
    std::string prefix;
  };
  const std::vector<Case> cases = {
      // The second write never starts.
      {"first is slow", 0, "rolled back with its group: "},
      // Every write ran: the commit refuses.
      {"last is slow", 1, "commit outcome unknown: commit SQLite transaction: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Writes writes;
    std::atomic<int> ran{0};
    {
      SlotHolder hold(*file_);
      for (int i = 0; i < 2; i++) {
        writes.Start(*file_, [&, i](Writer& w) -> Error {
          ++ran;
          if (Error err = Insert(w, i)) return err;
          // Its statements are not interrupted when the hold passes. It
          // waits until the hold has surely ended: a deadline of the same
          // length set later ends later, and deadlines end in their order.
          if (i == k.slow) WithTimeout(Context(), kHold).first.Wait();
          return Insert(w, 10 + i);
        });
        WaitQueued(i + 1);
      }
    }
    writes.Join();
    EXPECT_EQ(ran, k.slow + 1);
    for (int i = 0; i < 2; i++) {
      EXPECT_THAT(writes.Err(i).Text(), StartsWith(k.prefix)) << writes.Err(i).Text();
      EXPECT_TRUE(Is(writes.Err(i), ErrDeadlineExceeded)) << writes.Err(i).Text();
    }
    EXPECT_EQ(Count(), 0);
  }
}

TEST_F(GroupTest, UntilDeadlineKeepsOnlyTheDeadline) {
  // Long enough to outlast a millisecond deadline by far.
  const std::string slow =
      "with recursive c(x) as (select 1 union all select x + 1 from c where x < 200000) select count(*) from c";
  auto [cancelled, cancel] = WithCancel(Context());
  auto [timed, stop] = WithTimeout(Context(), std::chrono::milliseconds(1));
  struct Outcomes {
    Error plain_cancelled, deadline_cancelled, plain_timed, deadline_timed;
  } res;
  Error err = file_->UpdateGrouped(Context(), 0, [&](Writer& w) -> Error {
    auto run = [&](Writer& on, const Context& ctx) {
      std::int64_t n = 0;
      return QueryRow(ctx, on, slow).Scan(n);
    };
    cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.plain_cancelled = run(w, cancelled);
    res.deadline_cancelled = run(UntilDeadline(w), cancelled);
    res.plain_timed = run(w, timed);
    res.deadline_timed = run(UntilDeadline(w), timed);
    return {};
  });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(res.plain_cancelled) << res.plain_cancelled.Text();
  EXPECT_FALSE(res.deadline_cancelled) << res.deadline_cancelled.Text();
  EXPECT_FALSE(res.plain_timed) << res.plain_timed.Text();
  EXPECT_TRUE(Is(res.deadline_timed, ErrDeadlineExceeded)) << res.deadline_timed.Text();
  EXPECT_TRUE(IsInterrupt(res.deadline_timed)) << res.deadline_timed.Text();
  // Any other Writer comes back as it is.
  EXPECT_FALSE(file_->UpdatePrepared(Context(), [](Writer& w) {
    EXPECT_EQ(&UntilDeadline(w), &w);
    return Error();
  }));
}

TEST_F(GroupTest, ManyThreadsWriteAtOnce) {
  constexpr int kThreads = 8, kEach = 150;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        // Mixed in: updates holding the writer, and writes whose callers give up.
        if (i % 50 == 0) {
          if (file_->Update(Context(), [](Tx&) { return Error(); })) ++failed;
        }
        auto [ctx, cancel] = WithCancel(Context());
        if (i % 7 == 3) cancel();
        Error err = file_->UpdateGrouped(ctx, 100, [&, t, i](Writer& w) { return Insert(w, t * kEach + i); });
        if (err && !(i % 7 == 3 && Is(err, ErrCanceled))) ++failed;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(Count(), kThreads * (kEach - (kEach + 3) / 7));
}

}  // namespace
}  // namespace quernhold::internal::sqlite
