// Config hubs: one per name for the life of the store, loaded at the first
// open; changes are serial under the hub's lock, which is held through the
// transaction so that the held map always matches what committed.
#include "quernhold/kv/config.h"

#include <algorithm>

#include "quernhold/base/format.h"
#include "quernhold/base/sync.h"
#include "quernhold/base/utf8.h"
#include "quernhold/json/json.h"
#include "quernhold/kv/branch_access.h"
#include "quernhold/kv/special.h"
#include "quernhold/store_errors.h"

namespace quernhold::kv {

namespace detail {

// One hub per opened name, shared by every RawConfig that OpenRawConfig hands out for it. kept_
// mirrors the committed rows, changes_ counts the commits made through this hub, and next_ is the
// signal that current watchers wait on. All three change only together, under mu_.
class ConfigHub {
 public:
  ConfigHub(std::string name, BucketCore fields, ConfigFields kept)
      : name_(std::move(name)), fields_(std::move(fields)), kept_(std::move(kept)) {}

  // Copies the map and the count under one lock, so a reader never pairs one commit's fields with
  // another commit's count.
  std::pair<ConfigFields, std::int64_t> Snapshot() {
    std::lock_guard lock(mu_);
    return {kept_, changes_};
  }
  // Returns the signal that the next successful Change fires. Watch takes it before its Snapshot,
  // so a commit that lands between the two still wakes the watcher.
  std::shared_ptr<Signal> Waiting() {
    std::lock_guard lock(mu_);
    return next_;
  }
  Error Change(const Context& ctx, const ConfigFields& set, const std::vector<std::string>& deletes);

 private:
  Error Check(const ConfigFields& fields) const;

  const std::string name_;
  const BucketCore fields_;
  std::mutex mu_;
  ConfigFields kept_;
  std::shared_ptr<Signal> next_ = std::make_shared<Signal>();
  // Starts at 0 for each hub, so the count restarts whenever a store loads the name again.
  std::int64_t changes_ = 0;
};

// Checks the whole map a change would leave, not only the paths being set. It stops at the first
// field that breaks a bound, then checks the summed bytes of every path and value against
// kMaxTotal.
Error ConfigHub::Check(const ConfigFields& fields) const {
  std::size_t total = 0;
  for (const auto& [path, value] : fields) {
    Error err;
    if (path.empty() || path.size() > RawConfig::kMaxPath || !ValidUTF8(path))
      err = Errorf("%w: a path of %d bytes, not text of 1 to %d", ErrInvalidRequest, path.size(), RawConfig::kMaxPath);
    else if (value.size() > RawConfig::kMaxValue)
      err = Errorf("%w: %s holds %d bytes, past %d", ErrResourceLimit, path, value.size(), RawConfig::kMaxValue);
    else if (!json::Valid(value))
      err = Errorf("%w: %s holds no JSON", ErrInvalidRequest, path);
    if (err) return Errorf("kv: config %q: %w", name_, err);
    // For example, 17 values of 16,000 bytes under paths p0 to p16 (41 path bytes), plus "keep"
    // holding "1", total 272,046. That total trips the limit even though each value is under
    // kMaxValue.
    total += path.size() + value.size();
  }
  if (total > RawConfig::kMaxTotal)
    return Errorf("kv: config %q: %w", name_,
                  Errorf("%w: %d bytes kept, past %d", ErrResourceLimit, total, RawConfig::kMaxTotal));
  return {};
}

Error ConfigHub::Change(const Context& ctx, const ConfigFields& set,
                        const std::vector<std::string>& deletes) {
  // The lock is held through the transaction, so two Changes cannot commit in one order and then
  // update kept_ in the other.
  std::lock_guard lock(mu_);
  ConfigFields next = kept_;
  for (const auto& [path, value] : set) next[path] = value;
  // Deletes are applied after sets, so a path that is both set and deleted ends up deleted, both
  // here and in the rows.
  for (const std::string& path : deletes) next.erase(path);
  // Checked before any write, so a refused change leaves the rows, kept_, the count and the
  // watchers untouched.
  if (Error err = Check(next)) return err;
  Error err = RunTx(*BranchAccess::State(fields_), ctx, [&](Tx& tx) -> Error {
    const BucketCore in = fields_.Bound(tx);
    for (const auto& [path, value] : set) {  // ascending byte order: the map's
      auto w = in.SetEntry(ctx, path, {}, static_cast<std::int64_t>(value.size()),
                           [&]() -> Result<Stored> { return Stored::Bytes(value); });
      if (!w) return w.error();
    }
    for (const std::string& path : deletes)
      if (Error e = in.Delete(ctx, path, {})) return e;
    return {};
  });
  if (err) return err;
  // Reached even when set and deletes are empty or name absent paths: each commit counts and wakes
  // watchers. The old signal fires and is then replaced, so later waiters wait on a fresh one.
  kept_ = std::move(next);
  changes_++;
  next_->Fire();
  next_ = std::make_shared<Signal>();
  return {};
}

}  // namespace detail

Result<RawConfig> OpenRawConfig(const Context& ctx, Store& store, std::string_view name) {
  detail::Special& sp = *store.state()->special;
  RawConfig out;
  {
    std::lock_guard lock(sp.opened);
    // Fast path: a name already opened returns its existing hub without touching the database.
    if (auto it = sp.configs.find(name); it != sp.configs.end()) {
      out.hub_ = it->second;
      return out;
    }
  }
  auto id = ClaimBucket(ctx, store, name, "config");
  if (!id) return Fail(id.error());
  BucketCore fields(store.state(), *id, std::string(name), BucketSettings{});
  ConfigFields loaded;
  std::string after;
  // The rows are read in pages of 1000. after resumes each page past the last key seen, and Scan
  // clears more at the end.
  for (bool more = true; more;) {
    Error err = fields.Scan(
        ctx, after, 1000,
        [&](const std::string& key, const Row& row) -> Error {
          auto v = row.Held();
          if (!v) return v.error();
          // A row that holds anything but bytes fails the whole open.
          if (v->kind != Stored::Kind::Blob) return Corrupt("bytes", *v);
          loaded[key] = v->bytes;
          after = key;
          return {};
        },
        more);
    if (err) return Fail(err);
  }
  auto hub = std::make_shared<detail::ConfigHub>(std::string(name), fields, std::move(loaded));
  std::lock_guard lock(sp.opened);
  auto [it, added] = sp.configs.try_emplace(std::string(name), hub);
  out.hub_ = it->second;  // a first open that won meanwhile keeps its hub
  return out;
}

std::pair<ConfigFields, std::int64_t> RawConfig::Kept() const {
  if (!hub_) return {};
  return hub_->Snapshot();
}

Error RawConfig::Change(const Context& ctx, const ConfigFields& set, const std::vector<std::string>& deletes) const {
  if (!hub_) return detail::NotOpened();
  return hub_->Change(ctx, set, deletes);
}

Error RawConfig::Watch(const Context& ctx, FunctionRef<bool(const ConfigFields&, std::int64_t)> yield) const {
  if (!hub_) return detail::NotOpened();
  for (;;) {
    // The signal first: a change committed before the read below has fired it.
    std::shared_ptr<Signal> waiting = hub_->Waiting();
    auto [fields, count] = hub_->Snapshot();
    // A false from yield ends Watch with no error. A cancelled ctx ends it in Wait with that
    // context's error.
    if (!yield(fields, count)) return {};
    if (Error err = waiting->Wait(ctx)) return err;
  }
}

}  // namespace quernhold::kv
