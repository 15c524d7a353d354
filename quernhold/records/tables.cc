// The engine's tables in memory: stream names and ids, the newest times of
// the waiting heads, and the damages noted.
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/records/state.h"

namespace quernhold::records::detail {

namespace sqlite = internal::sqlite;

// Builds both maps from one read transaction and swaps them in only after the scan succeeds, so on
// error the cached maps stay unchanged and readers are not blocked while the query runs. Duplicate
// keys keep the first row seen, since emplace does not overwrite.
Error StreamTable::Load(const Context& ctx, sqlite::File& file) {
  decltype(ids_) ids;
  decltype(names_) names;
  Error err = file.View(ctx, [&](sqlite::Tx& tx) -> Error {
    auto rows = tx.QueryContext(ctx, "select id, name from streams");
    if (!rows) return rows.error();
    return sqlite::EachRow(*rows, "streams", [&](sqlite::Rows& r) -> Error {
      std::int64_t id = 0;
      std::string name;
      if (Error e = r.Scan(id, name)) return e;
      names.emplace(id, name);
      // names copies name before ids moves it; the reverse order would store empty names.
      ids.emplace(std::move(name), id);
      return {};
    });
  });
  if (err) return Errorf("records: load streams: %w", err);
  // One exclusive lock replaces both maps, so a reader sees either the old pair or the new one.
  std::unique_lock lock(mu_);
  ids_ = std::move(ids);
  names_ = std::move(names);
  return {};
}

std::optional<std::int64_t> StreamTable::Id(std::string_view name) const {
  std::shared_lock lock(mu_);
  if (auto it = ids_.find(name); it != ids_.end()) return it->second;
  return std::nullopt;
}

// An empty result means the id is not cached; callers here treat it as a miss.
std::string StreamTable::Name(std::int64_t id) const {
  std::shared_lock lock(mu_);
  if (auto it = names_.find(id); it != names_.end()) return it->second;
  return {};
}

// On a cache miss, reads the name through the caller's reader and caches it so later Name calls
// need no query.
Result<std::string> StreamTable::NameIn(const Context& ctx, sqlite::Reader& r, std::int64_t id) {
  if (std::string name = Name(id); !name.empty()) return name;
  std::string name;
  auto row = sqlite::QueryRow(ctx, r, "select name from streams where id = ?", {id});
  if (Error err = row.Scan(name)) return Fail(Errorf("records: load stream %d: %w", id, err));
  Remember({{name, id}});
  return name;
}

Result<std::string> State::StreamName(const Context& ctx, std::int64_t id) {
  if (std::string name = streams.Name(id); !name.empty()) return name;
  std::string name;
  Error err = file().Lookup(ctx, [&](sqlite::Reader& r) -> Error {
    auto got = streams.NameIn(ctx, r, id);
    if (!got) return got.error();
    name = std::move(*got);
    return {};
  });
  if (err) return Fail(err);
  return name;
}

// Checks the cache, then pending, and only then inserts a row. The new id goes into pending so
// that a second call for the same name on this writer reuses it. The cached maps learn new ids
// only when pending is later passed to Remember.
Result<std::int64_t> StreamTable::Resolve(const Context& ctx, sqlite::Writer& w, std::string_view name,
                                          Pending& pending) const {
  if (auto id = Id(name)) return *id;
  for (const auto& [n, id] : pending)
    if (n == name) return id;
  std::int64_t id = 0;
  const sqlite::Arg args[] = {name};
  auto row = sqlite::QueryRow(ctx, w, "insert into streams (name) values (?) returning id", args);
  if (Error err = row.Scan(id)) return Fail(Errorf("records: store stream %q: %w", name, err));
  pending.emplace_back(std::string(name), id);
  return id;
}

// Entries already cached win over pending ones, since emplace does not overwrite.
void StreamTable::Remember(const Pending& pending) {
  if (pending.empty()) return;
  std::unique_lock lock(mu_);
  for (const auto& [name, id] : pending) {
    ids_.emplace(name, id);
    names_.emplace(id, name);
  }
}

// Stores, by stream name, the newest last_at among heads with late = 0. Names come from streams,
// which must be loaded first; a head whose stream has no cached name fails the load as corrupt
// data, and on any error the old map stays.
Error WaitingTimes::Load(const Context& ctx, sqlite::File& file, const StreamTable& streams) {
  decltype(newest_) newest;
  Error err = file.View(ctx, [&](sqlite::Tx& tx) -> Error {
    auto rows = tx.QueryContext(ctx, "select stream, max(last_at) from heads where late = 0 group by stream");
    if (!rows) return rows.error();
    return sqlite::EachRow(*rows, "waiting heads", [&](sqlite::Rows& r) -> Error {
      std::int64_t id = 0, last = 0;
      if (Error e = r.Scan(id, last)) return e;
      std::string name = streams.Name(id);
      if (name.empty()) return Errorf("%w: a head of stream %d that has no name", ErrCorruptData, id);
      newest.emplace(std::move(name), last);
      return {};
    });
  });
  if (err) return Errorf("records: load what the heads hold: %w", err);
  std::lock_guard lock(mu_);
  newest_ = std::move(newest);
  return {};
}

// A stream with no entry gets kMinNanos.
std::int64_t WaitingTimes::NewestOf(std::string_view stream) const {
  std::lock_guard lock(mu_);
  if (auto it = newest_.find(stream); it != newest_.end()) return it->second;
  return kMinNanos;
}

// Only moves a stream's time forward: with 100 stored, 90 keeps 100 and 120 stores 120; an unknown
// stream takes last as given.
void WaitingTimes::Raise(std::string_view stream, std::int64_t last) {
  std::lock_guard lock(mu_);
  auto it = newest_.find(stream);
  if (it == newest_.end()) {
    newest_.emplace(std::string(stream), last);
  } else if (it->second < last) {
    it->second = last;
  }
}

void WaitingTimes::Forget(std::string_view stream) {
  std::lock_guard lock(mu_);
  if (auto it = newest_.find(stream); it != newest_.end()) newest_.erase(it);
}

// Keyed by segment and head row. A repeat returns false and keeps the first damage noted, and
// order_ records noting order for List.
bool DamageRegistry::Note(const Damage& d) {
  std::lock_guard lock(mu_);
  const Key key{d.Segment, d.HeadRow};
  if (!found_.emplace(key, d).second) return false;
  order_.push_back(key);
  return true;
}

// Matches only damages noted with segment 0 and this head row.
bool DamageRegistry::HeadRow(std::int64_t id) const {
  std::lock_guard lock(mu_);
  return found_.contains(Key{0, id});
}

// Returns before the linear erase over order_ when the key is absent.
void DamageRegistry::Forget(std::int64_t segment, std::int64_t head_row) {
  std::lock_guard lock(mu_);
  const Key key{segment, head_row};
  if (found_.erase(key) == 0) return;
  std::erase(order_, key);
}

// Copies damages in the order they were noted.
std::vector<Damage> DamageRegistry::List() const {
  std::lock_guard lock(mu_);
  std::vector<Damage> out;
  out.reserve(order_.size());
  for (const Key& k : order_) out.push_back(found_.at(k));
  return out;
}

std::size_t DamageRegistry::Count() const {
  std::lock_guard lock(mu_);
  return found_.size();
}

// A pooled scratch keeps the decompressor it was built with; unpack is used only when the pool is
// empty. The lock is released before a new scratch is built.
std::unique_ptr<ReadScratch> ScratchPool::Take(Decompressor& unpack) {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      auto s = std::move(free_.back());
      free_.pop_back();
      return s;
    }
  }
  return std::make_unique<ReadScratch>(unpack);
}

// A scratch whose head capacity or fields storage passes 1 << 20 bytes is dropped, and at most
// four are pooled; any scratch not pooled is destroyed with s.
void ScratchPool::Give(std::unique_ptr<ReadScratch> s) {
  constexpr std::size_t kKept = 1 << 20;
  if (s->head.capacity > kKept || s->head.fields.capacity() * sizeof(Field) > kKept) return;
  std::lock_guard lock(mu_);
  if (free_.size() < 4) free_.push_back(std::move(s));
}

// Logs only the first note of each segment and head row.
void State::NoteDamage(const DamageError& d) {
  if (!damaged.Note(d.Damage)) return;
  log().Error("a row no longer reads", LogAttr("stream", d.Damage.Stream), LogAttr("segment", d.Damage.Segment),
              LogAttr("head_row", d.Damage.HeadRow), LogAttr("from", d.Damage.From), LogAttr("to", d.Damage.To),
              LogAttr("reason", d.Damage.Reason));
}

}  // namespace quernhold::records::detail
