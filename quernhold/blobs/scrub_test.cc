/*
 * Tests the paced scrub that rereads stored contents and checks them against their SHA-256,
 * through detail::Scrub one slice at a time. It covers the pace and buffer figures, the byte form
 * of a saved hash state and the rules for restoring it, and whole slices against a store opened
 * with Manual so that no background pass runs. The scrub's place is the single row of the scrub
 * table in blobs.db; ReadPlace and WritePlace reach it on a connection of their own, to check it
 * or to plant one. Damage is judged from the captured log records and from contents.damaged.
 */
#include "quernhold/blobs/scrub.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "quernhold/blobs/blobs_test_util.h"
#include "quernhold/internal/encoding/encoding.h"
#include "quernhold/internal/testutil/testutil.h"

namespace quernhold::blobs {
namespace {

namespace digest = internal::digest;
using detail::MarshalScrubState;
using detail::ScrubResult;
using detail::ScrubResume;
using detail::UnmarshalScrubState;

// 1048576 bytes. ScrubPace never returns less than this, and it is the hold expected when the
// budget is 0.
constexpr std::int64_t kMiB = 1 << 20;

std::string Bytes(std::size_t n, unsigned seed) { return internal::testutil::RandomBytes(n, seed); }

// Returns the hash object itself rather than its sum, so that a test can marshal its state or keep
// writing into it.
digest::SHA256 HashOf(std::string_view data) {
  digest::SHA256 h;
  h.Write(data);
  return h;
}

TEST(ScrubFigures, PaceAndBuffer) {
  EXPECT_EQ(detail::ScrubPace(107374182400), 2485513);  // 100 GiB
  EXPECT_EQ(detail::ScrubPace(10 * kMiB), kMiB);
  EXPECT_EQ(detail::ScrubPace(0), kMiB);
  EXPECT_EQ(detail::ScrubPace(43200 * 3 * kMiB + 43199), 3 * kMiB);
  // The cases agree with a quarter of the capacity, clamped to between 1 byte and kMiB, and with
  // kMiB for a capacity of 0. For example, 2 MiB gives 512 KiB, 1 TiB is capped at kMiB, and 1, 2
  // and 3 all round down to 0 and are raised to 1.
  struct {
    std::int64_t capacity, hold;
  } cases[] = {{0, kMiB}, {2 * kMiB, 512 * 1024}, {2, 1}, {3, 1}, {1, 1}, {4 * kMiB, kMiB}, {1LL << 40, kMiB}};
  for (const auto& c : cases) EXPECT_EQ(detail::ScrubHold(c.capacity), c.hold) << c.capacity;
}

// The layout is 108 bytes: a 4-byte marker, eight 32-bit chaining words (64 hex digits), a 64-byte
// pending block padded with zeros, and a big-endian 8-byte count of the bytes hashed.
TEST(ScrubState, GoldenForm) {
  // After "abc": the initial chaining words, the three bytes pending.
  EXPECT_EQ(internal::encoding::HexEncode(MarshalScrubState(HashOf("abc"))),
            "736861036a09e667bb67ae853c6ef372a54ff53a510e527f9b05688c1f83d9ab5be0cd19616263" +
                std::string(61 * 2, '0') + "0000000000000003");
  // After the bytes 0 to 64: one block compressed, one byte pending (the
  // words from an implementation of SHA-256 of its own).
  std::string over;
  // The bytes 0 through 64: the first 64 fill one block, which is compressed. Byte 64 (0x40) is
  // left pending, and the count is 65 (0x41).
  for (int i = 0; i < 65; i++) over += static_cast<char>(i);
  EXPECT_EQ(internal::encoding::HexEncode(MarshalScrubState(HashOf(over))),
            "73686103fc99a2df88f42a7a7bb9d18033cdc6a20256755f9d5b9a5044a9cc315abe84a740" + std::string(63 * 2, '0') +
                "0000000000000041");
}

// The cuts fall on both sides of the 64-byte block edges and at both ends. Each restored hash must
// report the cut as its Size, marshal back to the same bytes, and after the rest is written give
// the same sum as hashing the data in one go.
TEST(ScrubState, RestoresWhereItWasCut) {
  const std::string data = Bytes(1000, 1);
  for (std::size_t cut : {0u, 1u, 63u, 64u, 65u, 128u, 999u, 1000u}) {
    SCOPED_TRACE(cut);
    const std::string saved = MarshalScrubState(HashOf(std::string_view(data).substr(0, cut)));
    ASSERT_EQ(saved.size(), detail::kScrubStateSize);
    auto h = UnmarshalScrubState(saved);
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ(h->Size(), cut);
    EXPECT_EQ(MarshalScrubState(*h), saved);
    h->Write(std::string_view(data).substr(cut));
    EXPECT_EQ(h->Sum(), digest::Sum(data));
  }
}

// good has hashed 3 bytes. Each bad case breaks one rule: an empty input, one byte short of 108,
// one byte over, the last marker byte changed, byte 99 (the end of the pending block, past the 3
// pending bytes) set nonzero, and the count at bytes 100 to 107 set to all ones.
TEST(ScrubState, RefusesWhatDoesNotRestore) {
  const std::string good = MarshalScrubState(HashOf("abc"));
  std::string marker = good, padding = good, huge = good;
  marker[3] = '\x02';
  padding[99] = '\x01';
  for (std::size_t i = 100; i < 108; i++) huge[i] = '\xff';
  const std::string cases[] = {"", good.substr(0, 107), good + '\0', marker, padding, huge};
  for (const std::string& bad : cases) {
    auto h = UnmarshalScrubState(bad);
    EXPECT_FALSE(h) << internal::encoding::HexEncode(bad);
    if (!h) {
      EXPECT_TRUE(Is(h.error(), digest::ErrBadState));
    }
  }
  // Restored only when it has hashed exactly the place's offset, within the
  // content's size.
  EXPECT_TRUE(ScrubResume(good, 3, 10));
  // Offset equal to the content's size is accepted. The next lines refuse an offset that differs
  // from the state's count of 3, an offset above the size, no state at all, and a state that does
  // not restore.
  EXPECT_TRUE(ScrubResume(good, 3, 3));
  EXPECT_FALSE(ScrubResume(good, 4, 10));
  EXPECT_FALSE(ScrubResume(good, 2, 10));
  EXPECT_FALSE(ScrubResume(good, 3, 2));
  EXPECT_FALSE(ScrubResume(std::nullopt, 3, 10));
  EXPECT_FALSE(ScrubResume(padding, 3, 10));
}

// The scrub's place as blobs.db holds it.
struct Place {
  // The defaults of -1 tell "no row read" apart from the place of a pass that has ended, which is
  // all zeros.
  std::int64_t content = -1, offset = -1;
  std::optional<std::string> state;
  std::int64_t pace = -1;
  friend bool operator==(const Place&, const Place&) = default;
};

class ScrubTest : public testing::BlobsFixture {
 protected:
  // A budget of 0 gives every slice a hold of kMiB (ScrubHold(0)).
  void SetUp() override { OpenLogged(0); }

  // The store with a memory budget, its log captured and no background
  // passes: the tests run each slice themselves.
  void OpenLogged(std::int64_t memory) {
    // Drops the store currently open before a new one is opened on the same directory with another
    // budget. capture_ and bucket_ are replaced as well, so earlier log records are gone.
    CloseAll();
    capture_ = std::make_shared<CaptureLogHandler>();
    auto s = ::quernhold::Open(
        ctx_, Dir(), {.Logger = Logger(capture_), .Manual = true, .Clock = clock_.AsClock(), .Memory = memory});
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
    auto b = blobs::Open(ctx_, *store_, {.KeepFree = -1});
    ASSERT_TRUE(b) << b.error().Text();
    blobs_ = std::move(*b);
    bucket_ = Open_("b");
  }

  // Runs one slice on the fixture's state and fails the test on any error. It still returns the
  // result, so read, reads, hold and damaged can be checked.
  ScrubResult Slice() {
    ScrubResult r = detail::Scrub(ctx_, S());
    EXPECT_FALSE(r.err) << r.err.Text();
    return r;
  }

  // Puts bytes under key and returns its content id.
  std::int64_t PutBytes(std::string_view key, std::string_view bytes) {
    auto o = Put(bucket_, key, bytes);
    EXPECT_TRUE(o) << o.error().Text();
    return Count("select content from objects where path = '" + std::string(key) + "'");
  }
  // The content's file under the blobs folder, at the path ObjectName gives.
  std::string FileOf(std::int64_t id) { return BlobsDir() + "/" + detail::ObjectName(id); }

  // Reads only the first row of scrub. A NULL state column stays nullopt, and when there is no row
  // every field keeps its -1.
  Place ReadPlace() {
    Place p;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2((BlobsDir() + "/blobs.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "select content, offset, state, pace from scrub", -1, &st, nullptr), SQLITE_OK);
    if (sqlite3_step(st) == SQLITE_ROW) {
      p.content = sqlite3_column_int64(st, 0);
      p.offset = sqlite3_column_int64(st, 1);
      if (sqlite3_column_type(st, 2) != SQLITE_NULL)
        p.state = std::string(static_cast<const char*>(sqlite3_column_blob(st, 2)),
                              static_cast<std::size_t>(sqlite3_column_bytes(st, 2)));
      p.pace = sqlite3_column_int64(st, 3);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return p;
  }
  // The update has no where clause, so it rewrites every row of scrub. When p.state is empty, ?3
  // is left unbound, which SQLite treats as NULL.
  void WritePlace(const Place& p) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((BlobsDir() + "/blobs.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "update scrub set content = ?1, offset = ?2, state = ?3, pace = ?4", -1, &st,
                                 nullptr),
              SQLITE_OK);
    sqlite3_bind_int64(st, 1, p.content);
    sqlite3_bind_int64(st, 2, p.offset);
    if (p.state) sqlite3_bind_blob(st, 3, p.state->data(), static_cast<int>(p.state->size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 4, p.pace);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }

  // Keeps the records whose message starts with the prefix shared by every kind of damage. Records
  // build up over the whole life of capture_.
  std::vector<CapturedLog> Damage() {
    std::vector<CapturedLog> out;
    for (auto& r : capture_->Records())
      if (r.message.starts_with("a content's bytes are")) out.push_back(r);
    return out;
  }

  std::shared_ptr<CaptureLogHandler> capture_;
  Bucket bucket_;
};

// Two rounds, to show that a pass with nothing to read ends at once and leaves the same all-zero
// place each time.
TEST_F(ScrubTest, EmptyStoreEndsEveryPassAtOnce) {
  for (int i = 0; i < 2; i++) {
    ScrubResult r = Slice();
    EXPECT_EQ(r.read, 0);
    EXPECT_EQ(r.hold, kMiB);
    EXPECT_EQ(ReadPlace(), (Place{0, 0, std::nullopt, 0}));
  }
}

// The 3 MiB total gives a pace of kMiB, so each slice reads 1 MiB in a single read of the kMiB
// hold.
TEST_F(ScrubTest, ThreeMiBOverThreeSlices) {
  const std::string data = Bytes(3 * kMiB, 2);
  const std::int64_t id = PutBytes("big", data);
  for (int i = 1; i <= 2; i++) {
    SCOPED_TRACE(i);
    ScrubResult r = Slice();
    EXPECT_EQ(r.read, kMiB);
    EXPECT_EQ(r.reads, 1);
    const Place p = ReadPlace();
    EXPECT_EQ(p.content, id);
    EXPECT_EQ(p.offset, i * kMiB);
    EXPECT_EQ(p.pace, kMiB);
    // The state of exactly the bytes before the offset.
    EXPECT_EQ(p.state, MarshalScrubState(HashOf(std::string_view(data).substr(0, static_cast<std::size_t>(i * kMiB)))));
  }
  ScrubResult last = Slice();
  EXPECT_EQ(last.read, kMiB);
  EXPECT_EQ(last.damaged, 0);
  // Once a content is finished, the place names the id after it, id + 1, at offset 0 with no
  // state. It does not name another content that exists.
  EXPECT_EQ(ReadPlace(), (Place{id + 1, 0, std::nullopt, kMiB}));
  EXPECT_TRUE(Damage().empty());
  // Nothing after it: the pass ends and the next slice begins another.
  EXPECT_EQ(Slice().read, 0);
  EXPECT_EQ(ReadPlace(), (Place{0, 0, std::nullopt, 0}));
  EXPECT_EQ(Count("select damaged from contents where id = " + std::to_string(id)), 0);
}

// The pace comes from every named byte: 3 MiB plus the inserted row make 100 GiB. The inserted row
// is never read because damaged is already 1.
TEST_F(ScrubTest, PaceOfAPassIsTheNamedBytesOverItsSlices) {
  const std::int64_t id = PutBytes("big", Bytes(3 * kMiB, 3));
  // 100 GiB more named, in a content the scrub skips as damaged already.
  Exec("insert into contents (id, names, size, sha256, inline, damaged) values (900000, 1, 107374182400 - " +
       std::to_string(3 * kMiB) + ", zeroblob(32), 0, 1)");
  ScrubResult r = Slice();
  // The pace exactly: reads of 1 MiB, the last clamped to what was left.
  EXPECT_EQ(r.read, 2485513);
  EXPECT_EQ(r.reads, 3);
  const Place p = ReadPlace();
  EXPECT_EQ(p.pace, 2485513);
  EXPECT_EQ(p.content, id);
  EXPECT_EQ(p.offset, 2485513);
}

// Each case puts its data with a budget of 0, reopens with the budget under test, and plants the
// place at the content's start. 2 MiB gives a 512 KiB hold, so 1 MiB takes 2 reads. 64 MiB is
// capped at kMiB. A budget of 2 gives a 1-byte hold, so a 300-byte content takes 300 reads.
TEST_F(ScrubTest, BufferBySizeOfTheBudget) {
  struct Case {
    std::int64_t memory, hold, reads;
  } cases[] = {{0, kMiB, 1}, {2 * kMiB, 512 * 1024, 2}, {64 * kMiB, kMiB, 1}, {2, 1, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memory);
    OpenLogged(0);  // an upload needs 16 KiB of the budget
    // A 1-byte buffer reads an inline content a byte at a time.
    const std::string data = c.hold == 1 ? Bytes(300, 4) : Bytes(static_cast<std::size_t>(2 * kMiB + 10), 4);
    const std::int64_t id = PutBytes("k" + std::to_string(c.memory), data);
    OpenLogged(c.memory);
    WritePlace({id, 0, std::nullopt, kMiB});
    ScrubResult r = Slice();
    EXPECT_EQ(r.hold, c.hold);
    EXPECT_EQ(r.reads, c.reads);
    // The slice stops at the pace of kMiB for the 2 MiB + 10 content and at 300 bytes for the
    // small one.
    EXPECT_EQ(r.read, std::min<std::int64_t>(kMiB, static_cast<std::int64_t>(data.size())));
    EXPECT_EQ(r.damaged, 0);
    // With a real budget, the store's peak use equals the hold and nothing stays reserved after
    // the slice.
    if (c.memory > 0) {
      EXPECT_EQ(store_->Memory().peak, c.hold);
      EXPECT_EQ(store_->Memory().used, 0);
    }
  }
}

// While the whole 4 MiB is reserved there is no room for any hold. The slice reads nothing and
// leaves the place untouched.
TEST_F(ScrubTest, SkippedWhileTheBudgetCannotGiveTheBuffer) {
  OpenLogged(4 * kMiB);
  PutBytes("k", Bytes(100000, 5));
  {
    auto all = store_->ReserveNow(4 * kMiB);
    ASSERT_TRUE(all);
    ScrubResult r = Slice();
    EXPECT_EQ(r.hold, 0);
    EXPECT_EQ(r.read, 0);
    EXPECT_EQ(ReadPlace(), (Place{0, 0, std::nullopt, 0}));
  }
  // The reservation is released when its scope ends, so the next slice gets its buffer and reads
  // the whole 100000-byte content.
  EXPECT_EQ(Slice().read, 100000);
}

// The 100000-byte contents are files and the 1000-byte ones are inline rows in bodies. A file
// longer than its size counts as sound, so what is null for Extend, and the six other faults are
// damage.
TEST_F(ScrubTest, DamageIsMarkedLoggedAndSkippedLater) {
  enum Fault { Flip, Remove, Truncate, Extend, FlipBody, DropBody, ShortenBody };
  struct Case {
    const char* key;
    std::size_t size;
    Fault fault;
    const char* what;  // null: sound
  } cases[] = {
      {"flip", 100000, Flip, "changed"},
      {"gone", 100000, Remove, "missing or shorter than its size"},
      {"short", 100000, Truncate, "missing or shorter than its size"},
      {"long", 100000, Extend, nullptr},
      {"body", 1000, FlipBody, "changed"},
      {"nobody", 1000, DropBody, "missing or shorter than its size"},
      {"shortbody", 1000, ShortenBody, "missing or shorter than its size"},
  };
  std::map<std::int64_t, const Case*> by_id;
  unsigned seed = 10;
  for (const Case& c : cases) {
    const std::string data = Bytes(c.size, seed++);
    const std::int64_t id = PutBytes(c.key, data);
    by_id[id] = &c;
    const std::string file = FileOf(id), row = std::to_string(id);
    switch (c.fault) {
      case Flip: {
        std::string bad = data;
        // 54321 lies inside the 100000 bytes, so the file keeps its length but its hash changes.
        bad[54321] ^= 1;
        WriteFile(file, bad);
        break;
      }
      case Remove: ASSERT_EQ(::unlink(file.c_str()), 0); break;
      case Truncate: ASSERT_EQ(::truncate(file.c_str(), 60000), 0); break;
      case Extend: WriteFile(file, data + "more bytes"); break;
      case FlipBody: Exec("update bodies set bytes = zeroblob(1000) where id = " + row); break;
      case DropBody: Exec("delete from bodies where id = " + row); break;
      case ShortenBody: Exec("update bodies set bytes = substr(bytes, 1, 999) where id = " + row); break;
    }
  }
  ScrubResult r = Slice();
  EXPECT_EQ(r.damaged, 6);
  auto logged = Damage();
  ASSERT_EQ(logged.size(), 6u);
  for (const auto& line : logged) {
    EXPECT_EQ(line.level, LogLevel::Error);
    const std::int64_t id = line.Find("content")->AsInt64();
    ASSERT_TRUE(by_id.contains(id));
    const Case& c = *by_id[id];
    ASSERT_TRUE(c.what) << c.key;
    EXPECT_EQ(line.message, std::string("a content's bytes are ") + c.what);
    EXPECT_EQ(line.Text("keys"), std::string("[b/") + c.key + "]");
  }
  for (const auto& [id, c] : by_id)
    EXPECT_EQ(Count("select damaged from contents where id = " + std::to_string(id)), c->what ? 1 : 0) << c->key;
  // The next pass skips them: only the sound contents are read again.
  EXPECT_EQ(ReadPlace().pace, 0);
  ScrubResult again = Slice();
  EXPECT_EQ(again.damaged, 0);
  // Only the content of "long" is read again, up to its size of 100000; the extra bytes are not
  // counted.
  EXPECT_EQ(again.read, 100000);
  EXPECT_EQ(Damage().size(), 6u);
}

// One content named by 20 keys. The damage record lists only 16 of them, counted by the '/' that
// starts each "b/" entry.
TEST_F(ScrubTest, AContentOfManyKeysIsLoggedWithSixteen) {
  const std::string data = Bytes(20000, 6);
  const std::int64_t id = PutBytes("k00", data);
  Exec("with recursive n(i) as (select 1 union all select i + 1 from n where i < 19) "
       "insert into objects (bucket, path, revision, content, size, etag, type, modified, expires, meta) "
       "select bucket, printf('k%02d', i), revision, content, size, etag, type, modified, expires, meta "
       "from objects, n where path = 'k00'");
  Exec("update contents set names = 20 where id = " + std::to_string(id));
  // Same length, different bytes, so the content is judged changed rather than short.
  WriteFile(FileOf(id), std::string(20000, 'x'));
  EXPECT_EQ(Slice().damaged, 1);
  auto logged = Damage();
  ASSERT_EQ(logged.size(), 1u);
  const std::string keys = *logged[0].Text("keys");
  EXPECT_EQ(std::count(keys.begin(), keys.end(), '/'), 16) << keys;
}

// After one slice the place holds a valid state at offset kMiB. Each case plants a bad place in
// its stead: no state, a cut state, a changed marker, the state of only kMiB / 2 bytes, an offset
// past the 3 MiB size, or a negative offset. Every one must be thrown away and the content reread
// from byte 0, ending at the same place as the first slice.
TEST_F(ScrubTest, ACorruptedSavedStateRereadsTheContent) {
  const std::string data = Bytes(3 * kMiB, 7);
  const std::int64_t id = PutBytes("big", data);
  Slice();
  const Place saved = ReadPlace();
  ASSERT_EQ(saved.offset, kMiB);
  std::string marker = *saved.state;
  marker[0] = 'S';
  const std::string half = MarshalScrubState(HashOf(std::string_view(data).substr(0, kMiB / 2)));
  struct Case {
    const char* name;
    Place place;
  } cases[] = {
      {"no state", {id, kMiB, std::nullopt, kMiB}},
      {"short", {id, kMiB, saved.state->substr(0, 100), kMiB}},
      {"marker", {id, kMiB, marker, kMiB}},
      {"another count", {id, kMiB, half, kMiB}},
      {"past the size", {id, 4 * kMiB, saved.state, kMiB}},
      {"negative offset", {id, -1, saved.state, kMiB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePlace(c.place);
    ScrubResult r = Slice();
    EXPECT_EQ(r.read, kMiB);
    EXPECT_EQ(r.damaged, 0);
    EXPECT_EQ(ReadPlace(), saved);  // read again from byte 0
  }
  // Two more slices finish the 3 MiB and move the place past the content without marking it.
  Slice();
  Slice();
  EXPECT_EQ(ReadPlace(), (Place{id + 1, 0, std::nullopt, kMiB}));
  EXPECT_EQ(Count("select damaged from contents where id = " + std::to_string(id)), 0);
  EXPECT_TRUE(Damage().empty());
}

// Content a loses its only name partway through its scrub. The next slice skips the rest of a,
// reads all of b, and ends the pass.
TEST_F(ScrubTest, AContentRemovedMidwayIsLeftForTheNext) {
  const std::int64_t a = PutBytes("a", Bytes(3 * kMiB, 8));
  const std::int64_t b = PutBytes("b", Bytes(100000, 9));
  Slice();
  ASSERT_EQ(ReadPlace().content, a);
  Exec("delete from objects where path = 'a'");
  Exec("update contents set names = 0 where id = " + std::to_string(a));
  ScrubResult r = Slice();
  EXPECT_EQ(r.read, 100000);  // all of b from its start, then the pass ends
  EXPECT_EQ(r.damaged, 0);
  EXPECT_EQ(ReadPlace(), (Place{0, 0, std::nullopt, 0}));
  EXPECT_EQ(Count("select damaged from contents where id = " + std::to_string(b)), 0);
}

TEST_F(ScrubTest, AFailedSliceWritesNoPlace) {
  const std::int64_t a = PutBytes("a", Bytes(20000, 11));
  (void)PutBytes("b", Bytes(1000, 12));
  (void)a;
  // A read that fails other than by the content's bytes: the index cannot
  // give an inline body.
  Exec("alter table bodies rename to gone");
  // Scrub is called directly because Slice would fail the test on the error this case expects.
  ScrubResult r = detail::Scrub(ctx_, S());
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("no such table: bodies"), std::string::npos) << r.err.Text();
  EXPECT_EQ(r.damaged, 0);
  EXPECT_EQ(ReadPlace(), (Place{0, 0, std::nullopt, 0}));
  EXPECT_EQ(Count("select count(*) from contents where damaged = 1"), 0);
  // Puts the table back so the store is whole again for the rest of the fixture.
  Exec("alter table gone rename to bodies");
}

// A content file that cannot be read for a reason of its own is damage: it
// is marked and logged like a changed one, and the scrub goes on past it
// rather than failing at it in every slice.
TEST_F(ScrubTest, AnUnreadableContentIsMarkedAndTheScrubGoesOn) {
  // Each file is made unreadable in its own way: folder becomes a directory, and link becomes a
  // symlink. Dir never follows a link even though the real bytes still exist beside it.
  const std::int64_t folder = PutBytes("folder", Bytes(20000, 13));
  const std::int64_t link = PutBytes("link", Bytes(20000, 14));
  const std::int64_t sound = PutBytes("sound", Bytes(20000, 15));
  ASSERT_EQ(::unlink(FileOf(folder).c_str()), 0);
  ASSERT_EQ(::mkdir(FileOf(folder).c_str(), 0750), 0);
  ASSERT_EQ(::rename(FileOf(link).c_str(), (FileOf(link) + ".real").c_str()), 0);
  ASSERT_EQ(::symlink((FileOf(link) + ".real").c_str(), FileOf(link).c_str()), 0);
  ScrubResult r = Slice();
  EXPECT_EQ(r.damaged, 2);
  EXPECT_EQ(r.read, 20000);  // the sound one, whole
  EXPECT_EQ(ReadPlace(), (Place{0, 0, std::nullopt, 0}));  // the pass went to its end
  auto logged = Damage();
  ASSERT_EQ(logged.size(), 2u);
  for (const auto& line : logged) {
    EXPECT_EQ(line.message, "a content's bytes are unreadable");
    const std::int64_t id = line.Find("content")->AsInt64();
    EXPECT_EQ(line.Text("keys"), id == folder ? "[b/folder]" : "[b/link]");
    // The error names the content's object file.
    EXPECT_NE(line.Text("error")->find("blobs: scrub " + detail::ObjectName(id)), std::string::npos);
  }
  EXPECT_EQ(Count("select count(*) from contents where damaged = 1"), 2);
  EXPECT_EQ(Count("select damaged from contents where id = " + std::to_string(sound)), 0);
  // A read of a content marked damaged fails with ErrCorruptData.
  auto read = bucket_.Open(ctx_, "folder");
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), ErrCorruptData)) << read.error().Text();
}

// Two writers each make 60 puts over 4 keys with sizes from 20000 up, so every content is a file
// and each overwrite drops a content's name. The scrubber thread keeps running slices until the
// writers are joined, and Slice fails the test on any error along the way.
TEST_F(ScrubTest, OverwritesBesideSlicesMarkNothing) {
  // Contents lose their last name and their files go while slices read
  // them: the judgement finds no name left and marks nothing.
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; w++)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 60; i++) {
        auto o = Put(bucket_, "k" + std::to_string(i % 4), Bytes(20000 + static_cast<std::size_t>(i) * 300, w * 100 + i));
        EXPECT_TRUE(o) << o.error().Text();
      }
    });
  std::thread scrubber([&] {
    while (!done.load()) Slice();
  });
  for (auto& t : writers) t.join();
  done = true;
  scrubber.join();
  EXPECT_EQ(Count("select count(*) from contents where damaged = 1"), 0);
  EXPECT_TRUE(Damage().empty());
}

// Maintain returns an error that is false when it succeeds. The 50000-byte file rewritten with
// other bytes is caught by the slice it runs.
TEST_F(ScrubTest, MaintenanceRunsASlice) {
  const std::int64_t id = PutBytes("k", Bytes(50000, 13));
  WriteFile(FileOf(id), std::string(50000, 'z'));
  EXPECT_FALSE(blobs_->Maintain(ctx_));
  EXPECT_EQ(Count("select damaged from contents where id = " + std::to_string(id)), 1);
  EXPECT_EQ(Damage().size(), 1u);
}

}  // namespace
}  // namespace quernhold::blobs
