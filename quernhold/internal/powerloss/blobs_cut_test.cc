// blobs under power cuts: puts of inline and file contents, copies, deletes,
// uploads whose publish fails because another put took the key first, and
// maintenance; after each cut every content file left is one the index
// names, and the uploads folder is empty.
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/base/io.h"
#include "quernhold/blobs/blobs.h"
#include "quernhold/internal/powerloss/cut_test_util.h"
#include "quernhold/store.h"

namespace quernhold::internal::powerloss {
namespace {

namespace fs = std::filesystem;

using Contents = std::map<std::string, std::optional<std::string>>;

class BlobsWork final : public EngineWork<blobs::Store> {
 public:
  enum Kind { Put, Copy, Delete, Lose, Pass };
  struct Op {
    Kind kind = Put;
    std::string key, from, bytes;
    std::string losing;  // Lose: the bytes of the upload that loses the key
  };

  BlobsWork() : ops_(Ops()) {}

  // A fixed list of operations, each valid on the state the ones before
  // leave: a copy's source and a delete's key hold objects, and a key
  // raced for holds none. Made once: every run does the same.
  static const std::vector<Op>& Ops() {
    static const std::vector<Op> ops = [] {
      std::vector<Op> out;
      std::mt19937 rng(7);
      Contents state;
      for (int k = 0; k < 6; ++k) state["k" + std::to_string(k)] = std::nullopt;
      auto live = [&] {
        std::vector<std::string> keys;
        for (const auto& [k, v] : state)
          if (v) keys.push_back(k);
        return keys;
      };
      for (int i = 0; i < 24; ++i) {
        Op op;
        const auto keys = live();
        std::vector<std::string> dead;
        for (const auto& [k, v] : state)
          if (!v) dead.push_back(k);
        const int pick = i % 6;
        if (pick == 5) {
          op.kind = Pass;
        } else if (pick == 3 && !dead.empty()) {
          // An upload to a file, published and then refused: a put of the
          // same key came first.
          op.kind = Lose;
          op.key = dead[rng() % dead.size()];
          op.losing = testutil::RandomBytes(17000 + rng() % 30000, static_cast<unsigned>(100 + i));
          op.bytes = testutil::RandomBytes(100 + rng() % 30000, static_cast<unsigned>(i));
        } else if ((pick == 2 || pick == 4) && !keys.empty()) {
          op.kind = pick == 2 ? Copy : Delete;
          op.from = keys[rng() % keys.size()];
          op.key = pick == 2 ? "k" + std::to_string(rng() % 6) : op.from;
        } else {
          op.key = "k" + std::to_string(rng() % 6);
          // Inline below 16 KiB, a content file above; a few pages either way.
          const std::size_t size = i % 2 == 0 ? 100 + rng() % 16000 : 17000 + rng() % 50000;
          op.bytes = testutil::RandomBytes(size, static_cast<unsigned>(i));
        }
        Apply(state, op);
        out.push_back(std::move(op));
      }
      return out;
    }();
    return ops;
  }

  int ops() const override { return static_cast<int>(ops_.size()); }

  Error Maintain() override { return engine_->Maintain(ctx_); }

  Error Open(const std::string& dir) override {
    Error err = OpenStore(dir, {.Manual = true}, [](auto& ctx, auto& s) { return blobs::Open(ctx, s, {.KeepFree = -1}); });
    if (err) return err;
    auto bucket = blobs::OpenBucket(ctx_, *engine_, "b");
    if (!bucket) return bucket.error();
    bucket_ = *bucket;
    return {};
  }

  // All but the raced upload, whose own put may have taken the key first.
  bool Repeats(int i) const override { return ops_[static_cast<std::size_t>(i)].kind != Lose; }

  Error Do(int i) override {
    const Op& op = ops_[static_cast<std::size_t>(i)];
    switch (op.kind) {
      case Put:
        return PutNow(op.key, op.bytes);
      case Copy: {
        auto obj = bucket_.Copy(ctx_, op.from, op.key);
        return obj ? Error() : obj.error();
      }
      case Delete:
        return bucket_.Delete(ctx_, op.key);
      case Lose: {
        auto up = bucket_.Create(ctx_, op.key, {blobs::IfNoneMatch()});
        if (!up) return up.error();
        if (auto n = up->Write(op.losing); !n) return n.error();
        if (Error err = PutNow(op.key, op.bytes)) return err;
        auto obj = up->Commit(ctx_);
        if (obj) return Error::New("an upload committed over a key that another put took first");
        return Is(obj.error(), blobs::ErrLiveObject) ? Error() : obj.error();
      }
      case Pass:
        return engine_->Maintain(ctx_);
    }
    return {};
  }

  void Check(int acked, bool in_flight, Tally& t) override {
    const Contents done = State(acked);
    const Contents maybe = in_flight ? State(acked + 1) : done;
    for (const auto& [key, want] : done) {
      auto got = Read(key);
      if (!got) {
        t.torn++;
        t.Fault(key + ": " + got.error().Text());
        continue;
      }
      if (*got == want || *got == maybe.at(key)) continue;
      (*got ? t.torn : t.lost)++;
    }
    t.checked += acked;
    CheckIntegrity("blobs/blobs.db", t);
    // No content file that the index does not name, and no upload left.
    const std::set<std::string> named = FileContents(dir_ + "/blobs/blobs.db");
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir_ + "/blobs/objects", ec)) {
      if (!e.is_regular_file()) continue;
      if (!named.contains(e.path().filename().string())) t.Fault("an orphan content file: " + e.path().string());
    }
    for (const auto& e : fs::directory_iterator(dir_ + "/blobs/uploads", ec)) t.Fault("left in uploads: " + e.path().string());
  }

 private:
  Error PutNow(const std::string& key, const std::string& bytes) {
    auto up = bucket_.Create(ctx_, key);
    if (!up) return up.error();
    if (auto n = up->Write(bytes); !n) return n.error();
    auto obj = up->Commit(ctx_);
    return obj ? Error() : obj.error();
  }

  static void Apply(Contents& state, const Op& op) {
    switch (op.kind) {
      case Put:
      case Lose:
        state[op.key] = op.bytes;
        break;
      case Copy:
        state[op.key] = state.at(op.from);
        break;
      case Delete:
        state[op.key] = std::nullopt;
        break;
      case Pass:
        break;
    }
  }
  // Every key's contents after operations [0, n).
  Contents State(int n) const {
    Contents state;
    for (int k = 0; k < 6; ++k) state["k" + std::to_string(k)] = std::nullopt;
    for (int i = 0; i < n && i < ops(); ++i) Apply(state, ops_[static_cast<std::size_t>(i)]);
    return state;
  }

  // The object's bytes read whole (verified against its hash), or none.
  Result<std::optional<std::string>> Read(const std::string& key) {
    auto r = bucket_.Open(ctx_, key);
    if (!r) return Fail(r.error());
    if (!*r) return std::optional<std::string>();
    std::string out;
    char buf[8192];
    for (;;) {
      auto n = (*r)->Read(buf);
      if (!n) {
        if (Is(n.error(), ErrEOF)) break;
        return Fail(n.error());
      }
      out.append(buf, *n);
    }
    (void)(*r)->Close();  // a reader's close has nothing to report that matters here
    return std::optional(out);
  }

  // The file names (hex ids) of the contents the index keeps in files.
  static std::set<std::string> FileContents(const std::string& index) {
    std::set<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(index.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "select printf('%x', id) from contents where inline = 0", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
      }
    }
    sqlite3_close(db);
    return out;
  }

  void Forget() override { bucket_ = {}; }

  const std::vector<Op>& ops_;
  blobs::Bucket bucket_;
};

TEST(PowerCut, Blobs) {
  DriveAndReport("blobs", [] { return std::make_unique<BlobsWork>(); }, 48);
}

// Cuts kept as tests. Each leaves a content file whose publish failed or
// never committed, which must be gone, durably, before the settled mark
// passes its id: else it outlives the next cut as an orphan.
TEST(PowerCut, BlobsRemovalsLastBeforeTheirIdsSettle) {
  struct Case {
    const char* what;
    Point at;
  };
  const Case cases[] = {
      // An upload refused after its publish (operation 3), its id settled
      // by maintenance (5), the power cut before the next put.
      {"a failed publish's removal", {.kind = Point::Between, .at = 7, .tear = Tear::Drop}},
      // A put cut before its commit; the reopen removes its published file
      // and settles, and the power goes again in the maintenance pass.
      {"recovery's removal",
       {.kind = Point::Sync, .at = 56, .tear = Tear::Drop, .names = Names::Any, .seed = 1000059, .again = 8}},
      // A run killed before the sync of a failed publish's removal
      // (operation 3); the reopen finds the file gone, but not durably,
      // and settles past its id.
      {"a removal a killed run left unsynced",
       {.kind = Point::Sync, .at = 30, .tear = Tear::Keep, .names = Names::Synced, .seed = 1000035, .killed = 24}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir tmp;
    Tally t;
    BlobsWork w;
    RunAt(tmp.Join("store"), w, c.at, t);
    EXPECT_GT(t.checked, 0);
    EXPECT_EQ(t.lost + t.torn, 0);
    for (const std::string& f : t.faults) ADD_FAILURE() << f;
  }
}

}  // namespace

std::unique_ptr<Workload> MakeBlobsWork() { return std::make_unique<BlobsWork>(); }

}  // namespace quernhold::internal::powerloss
