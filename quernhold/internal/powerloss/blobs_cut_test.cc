// blobs under power cuts: puts of inline and file contents, copies, deletes
// and maintenance; after each cut every content file left is one the index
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
  enum Kind { Put, Copy, Delete, Maintain };
  struct Op {
    Kind kind = Put;
    std::string key, from, bytes;
  };

  // A fixed list of operations, each valid on the state the ones before
  // leave: a copy's source and a delete's key hold objects.
  BlobsWork() {
    std::mt19937 rng(7);
    Contents state;
    auto live = [&] {
      std::vector<std::string> keys;
      for (const auto& [k, v] : state)
        if (v) keys.push_back(k);
      return keys;
    };
    for (int i = 0; i < 24; ++i) {
      Op op;
      const auto keys = live();
      const int pick = i % 6;
      if (pick == 5) {
        op.kind = Maintain;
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
      ops_.push_back(std::move(op));
    }
  }

  int ops() const override { return static_cast<int>(ops_.size()); }

  Error Open(const std::string& dir) override {
    Error err = OpenStore(dir, {.Manual = true}, [](auto& ctx, auto& s) { return blobs::Open(ctx, s, {.KeepFree = -1}); });
    if (err) return err;
    auto bucket = blobs::OpenBucket(ctx_, *engine_, "b");
    if (!bucket) return bucket.error();
    bucket_ = *bucket;
    return {};
  }

  Error Do(int i) override {
    const Op& op = ops_[static_cast<std::size_t>(i)];
    switch (op.kind) {
      case Put: {
        auto up = bucket_.Create(ctx_, op.key);
        if (!up) return up.error();
        if (auto n = up->Write(op.bytes); !n) return n.error();
        auto obj = up->Commit(ctx_);
        return obj ? Error() : obj.error();
      }
      case Copy: {
        auto obj = bucket_.Copy(ctx_, op.from, op.key);
        return obj ? Error() : obj.error();
      }
      case Delete:
        return bucket_.Delete(ctx_, op.key);
      case Maintain:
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
  static void Apply(Contents& state, const Op& op) {
    switch (op.kind) {
      case Put:
        state[op.key] = op.bytes;
        break;
      case Copy:
        state[op.key] = state.at(op.from);
        break;
      case Delete:
        state[op.key] = std::nullopt;
        break;
      case Maintain:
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

  std::vector<Op> ops_;
  blobs::Bucket bucket_;
};

TEST(PowerCut, Blobs) {
  DriveAndReport("blobs", [] { return std::make_unique<BlobsWork>(); }, 48);
}

}  // namespace
}  // namespace quernhold::internal::powerloss
