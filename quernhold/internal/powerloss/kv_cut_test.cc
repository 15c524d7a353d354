// kv under power cuts: sets and deletes of values that span pages.
#include <map>
#include <optional>
#include <string>

#include "quernhold/internal/powerloss/cut_test_util.h"
#include "quernhold/kv/kv.h"
#include "quernhold/store.h"

namespace quernhold::internal::powerloss {
namespace {

// Each operation sets or deletes one of kKeys keys under the "owner" part of bucket "b"; Check
// replays the operations to learn what each key should hold.
class KvWork final : public EngineWork<kv::Store> {
 public:
  int ops() const override { return 30; }

  Error Open(const std::string& dir) override {
    if (Error err = OpenStore(dir, {.Manual = true}, [](auto& ctx, auto& s) { return kv::Open(ctx, s); })) return err;
    auto b = kv::OpenBucket<std::string>(ctx_, *engine_, "b");
    if (!b) return b.error();
    bucket_ = *b;
    return {};
  }

  bool Repeats(int) const override { return true; }

  Error Do(int i) override {
    const auto b = bucket_.Of("owner");
    if (Deletes(i)) return b.Delete(ctx_, Key(i));
    return b.Set(ctx_, Key(i), Value(i));
  }

  void Check(int acked, bool in_flight, Tally& t) override {
    const auto done = State(acked);
    // With an operation in flight, both its effect and its absence are allowed, so a key passes
    // when it matches either State(acked) or State(acked + 1).
    const auto maybe = in_flight ? State(acked + 1) : done;
    const auto b = bucket_.Of("owner");
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = "k" + std::to_string(k);
      auto got = b.Get(ctx_, key);
      if (!got) {
        t.Fault("get " + key + ": " + got.error().Text());
        continue;
      }
      // An absent key becomes nullopt, which equals the expectation for a key deleted or never
      // set.
      const std::optional<std::string> v = got->second ? std::optional(got->first) : std::nullopt;
      // On a mismatch, a value that is there but wrong counts as torn, and a missing key counts as
      // lost.
      if (v == done.at(k) || v == maybe.at(k)) continue;
      (v ? t.torn : t.lost)++;
    }
    t.checked += acked;
    CheckIntegrity("kv.db", t);
  }

 private:
  static constexpr int kKeys = 7;
  static bool Deletes(int i) { return i % 5 == 4; }
  // 3 and 7 share no factor, so seven consecutive operations touch every key once; for example, i
  // = 4 gives 12 % 7 = 5, so "k5", which Deletes(4) removes.
  static std::string Key(int i) { return "k" + std::to_string(i * 3 % kKeys); }
  // Sizes from a few bytes to a few pages, each byte naming the operation.
  static std::string Value(int i) { return std::string(1 + (i * 2371) % 9000, static_cast<char>('A' + i % 50)); }
  // Each key's value after operations [0, n).
  std::map<int, std::optional<std::string>> State(int n) const {
    std::map<int, std::optional<std::string>> out;
    for (int k = 0; k < kKeys; ++k) out[k] = std::nullopt;
    // Later operations overwrite earlier ones on the same key, and the bound on ops() keeps
    // State(acked + 1) from replaying past the last operation.
    for (int i = 0; i < n && i < ops(); ++i) out[i * 3 % kKeys] = Deletes(i) ? std::nullopt : std::optional(Value(i));
    return out;
  }

  void Forget() override { bucket_ = {}; }

  kv::Bucket<std::string> bucket_;
};

TEST(PowerCut, Kv) {
  DriveAndReport("kv", [] { return std::make_unique<KvWork>(); }, 48);
}

}  // namespace

std::unique_ptr<Workload> MakeKvWork() { return std::make_unique<KvWork>(); }

}  // namespace quernhold::internal::powerloss
