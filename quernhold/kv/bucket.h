// Buckets of typed values: Bucket<T> over the type-erased BucketCore.
//
//   auto b = kv::OpenBucket<std::string>(ctx, store, "sessions", {kv::DefaultTTL(1h)});
//   auto e = b->Of("acme").SetEntry(ctx, "s1", "token", {kv::TTL(10min)});
//   auto [v, found] = b->Of("acme").Get(ctx, "s1").value();
//   b->Of("acme").Delete(ctx, "s1", {kv::IfVersion(e->Version)});
//
// A bucket is an immutable value: Of narrows a copy under owner keys, WithTx
// binds a copy to a Tx or View. Every failure on one key comes back as a
// KeyError naming the bucket and the key, except a context's end and the
// engine's closed error.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "quernhold/kv/bucket_core.h"
#include "quernhold/kv/codec.h"
#include "quernhold/kv/keys.h"
#include "quernhold/kv/options.h"
#include "quernhold/kv/kv_store.h"

namespace quernhold::kv {

// One key's value, the revision that wrote it and its expiry (the zero time
// for never).
template <class T>
class Once;

template <class T>
struct Entry {
  std::string Key;
  T Value{};
  kv::Version Version;
  Time ExpiresAt;
};

// A scan's page request: keys after After (empty: from the first), at most
// Limit (0: 100; at most 1000).
struct Query {
  std::string After;
  std::int64_t Limit = 0;
  friend bool operator==(const Query&, const Query&) = default;
};

// One page: entries in key order; when More, Next asks for the next page.
template <class T>
struct Page {
  std::vector<Entry<T>> Entries;
  bool More = false;
  Query Next;
};

// A bucket's own codec for values of T (an open option).
template <class T>
OpenOption UseCodec(Codec<T> codec) {
  return CodecOption(CustomCodecSlot{&typeid(T), "kv.Codec[" + TypeName<T>() + "]",
                                     std::make_shared<const Codec<T>>(std::move(codec))});
}

namespace detail {
// The untyped half of OpenBucket: settles the options, claims the name as
// "values", schedules renewals. codec receives the accepted custom codec.
Result<BucketCore> OpenValues(const Context& ctx, Store& store, std::string_view name,
                              std::span<const OpenOption> options, const std::type_info& type,
                              const std::string& type_name, bool has_builtin, CustomCodecSlot& codec);
}  // namespace detail

template <class T>
class Bucket {
 public:
  Bucket() = default;

  const std::string& Name() const noexcept { return core_.name(); }

  // A copy narrowed under more owner keys.
  template <class... K>
  Bucket Of(const K&... owners) const {
    const KeyArg keys[] = {KeyArg(owners)...};
    return Bucket(core_.Under(keys), codec_);
  }
  Bucket Of(std::span<const KeyArg> owners) const { return Bucket(core_.Under(owners), codec_); }
  // A copy whose operations run inside tx.
  Bucket WithTx(const Tx& tx) const { return Bucket(core_.Bound(tx), codec_); }

  // Reads.
  Result<std::pair<Entry<T>, bool>> GetEntry(const Context& ctx, const KeyArg& key) const {
    std::pair<Entry<T>, bool> out{};
    Error err = core_.GetEntry(ctx, key, Builder(out.first), out.second);
    if (err) return Fail(err);
    return out;
  }
  // GetEntry with the decoding failure's entry (key, version, expiry) kept.
  Error GetEntry(const Context& ctx, const KeyArg& key, Entry<T>& entry, bool& found) const {
    entry = Entry<T>{};
    return core_.GetEntry(ctx, key, Builder(entry), found);
  }
  Result<std::pair<T, bool>> Get(const Context& ctx, const KeyArg& key) const {
    auto e = GetEntry(ctx, key);
    if (!e) return Fail(e.error());
    return std::pair<T, bool>{std::move(e->first.Value), e->second};
  }
  Result<bool> Has(const Context& ctx, const KeyArg& key) const { return core_.Has(ctx, key); }
  Result<Page<T>> Scan(const Context& ctx, const Query& q) const {
    Page<T> page;
    auto build = [&](const std::string& key, const Row& row) -> Error {
      Entry<T> e;
      Error err = BuildInto(e, key, row);
      if (!err) page.Entries.push_back(std::move(e));
      return err;
    };
    if (Error err = core_.Scan(ctx, q.After, q.Limit, build, page.More)) return Fail(err);
    if (page.More && !page.Entries.empty()) page.Next = Query{page.Entries.back().Key, q.Limit};
    return page;
  }
  // Every live own key, page by page: fn is given each entry in key order
  // and returns false to stop. A failed page ends it with its error.
  template <class F>
  Error All(const Context& ctx, F&& fn) const {
    Query q{{}, 1000};
    for (;;) {
      auto page = Scan(ctx, q);
      if (!page) return page.error();
      for (const Entry<T>& e : page->Entries)
        if (!fn(e)) return {};
      if (!page->More) return {};
      q = page->Next;
    }
  }

  // Writes.
  Result<Entry<T>> SetEntry(const Context& ctx, const KeyArg& key, const T& value,
                            std::initializer_list<Option> options = {}) const {
    return SetEntry(ctx, key, value, std::span<const Option>(options.begin(), options.size()));
  }
  Result<Entry<T>> SetEntry(const Context& ctx, const KeyArg& key, const T& value,
                            std::span<const Option> options) const {
    auto w = core_.SetEntry(ctx, key, options, Weigh(value), [&] { return codec_->Encode(value); });
    if (!w) return Fail(w.error());
    return Entry<T>{std::move(w->key), value, Version::FromRevision(w->version), ExpiryTime(w->expires)};
  }
  Error Set(const Context& ctx, const KeyArg& key, const T& value, std::initializer_list<Option> options = {}) const {
    auto e = SetEntry(ctx, key, value, options);
    return e ? Error() : e.error();
  }
  Error Set(const Context& ctx, const KeyArg& key, const T& value, std::span<const Option> options) const {
    auto e = SetEntry(ctx, key, value, options);
    return e ? Error() : e.error();
  }
  // Writes only when the key has no live row: (the written entry, true), or
  // (the live entry, false).
  Result<std::pair<Entry<T>, bool>> SetEntryIfAbsent(const Context& ctx, const KeyArg& key, const T& value,
                                                     std::initializer_list<Option> options = {}) const {
    return SetEntryIfAbsent(ctx, key, value, std::span<const Option>(options.begin(), options.size()));
  }
  Result<std::pair<Entry<T>, bool>> SetEntryIfAbsent(const Context& ctx, const KeyArg& key, const T& value,
                                                     std::span<const Option> options) const {
    std::pair<Entry<T>, bool> out{};
    auto w = core_.SetEntryIfAbsent(ctx, key, options, Weigh(value), [&] { return codec_->Encode(value); },
                                    Builder(out.first), out.second);
    if (!w) return Fail(w.error());
    if (out.second)
      out.first = Entry<T>{std::move(w->key), value, Version::FromRevision(w->version), ExpiryTime(w->expires)};
    return out;
  }
  // Deletes the live row and returns its value.
  Result<std::pair<T, bool>> Take(const Context& ctx, const KeyArg& key,
                                  std::initializer_list<Option> options = {}) const {
    return Take(ctx, key, std::span<const Option>(options.begin(), options.size()));
  }
  Result<std::pair<T, bool>> Take(const Context& ctx, const KeyArg& key, std::span<const Option> options) const {
    Entry<T> e;
    bool found = false;
    if (Error err = core_.Take(ctx, key, options, Builder(e), found)) return Fail(err);
    if (!found) return std::pair<T, bool>{T{}, false};
    return std::pair<T, bool>{std::move(e.Value), true};
  }
  // Gives the live row a new expiry: TTL, ExpireAt, or the bucket's default.
  Result<bool> Touch(const Context& ctx, const KeyArg& key, std::initializer_list<Option> options = {}) const {
    return core_.Touch(ctx, key, std::span<const Option>(options.begin(), options.size()));
  }
  Result<bool> Touch(const Context& ctx, const KeyArg& key, std::span<const Option> options) const {
    return core_.Touch(ctx, key, options);
  }
  // Deletes the row in any state; with IfVersion only that live version.
  Error Delete(const Context& ctx, const KeyArg& key, std::initializer_list<Option> options = {}) const {
    return core_.Delete(ctx, key, std::span<const Option>(options.begin(), options.size()));
  }
  Error Delete(const Context& ctx, const KeyArg& key, std::span<const Option> options) const {
    return core_.Delete(ctx, key, options);
  }
  // Clears the branch, however many keys it holds: a small one at once,
  // a large one by a mark that hides its rows until maintenance drops them.
  Error Clear(const Context& ctx) const { return core_.Clear(ctx); }

  const BucketCore& core() const noexcept { return core_; }

 private:
  template <class U>
  friend class Once;
  template <class U>
  friend Result<Bucket<U>> OpenBucket(const Context&, Store&, std::string_view, std::span<const OpenOption>);

  Bucket(BucketCore core, std::shared_ptr<const ValueCodec<T>> codec)
      : core_(std::move(core)), codec_(std::move(codec)) {}

  Error BuildInto(Entry<T>& e, const std::string& key, const Row& row) const {
    e.Key = key;
    auto held = row.Held();
    if (!held) return held.error();
    e.Version = Version::FromRevision(row.version);
    e.ExpiresAt = ExpiryTime(row.expires);
    return codec_->Decode(*held, e.Value);
  }
  // A never-opened bucket has no codec; its core refuses the call before
  // the weight is used.
  std::int64_t Weigh(const T& value) const { return codec_ ? codec_->Weigh(value) : 0; }
  auto Builder(Entry<T>& e) const {
    return [this, &e](const std::string& key, const Row& row) -> Error { return BuildInto(e, key, row); };
  }

  BucketCore core_;
  std::shared_ptr<const ValueCodec<T>> codec_;
};

// Opens (creating when new) the values bucket `name` for values of T.
template <class T>
Result<Bucket<T>> OpenBucket(const Context& ctx, Store& store, std::string_view name,
                             std::span<const OpenOption> options) {
  CustomCodecSlot custom;
  auto core = detail::OpenValues(ctx, store, name, options, typeid(T), TypeName<T>(), kHasBuiltinCodec<T>, custom);
  if (!core) return Fail(core.error());
  auto codec = custom.codec ? std::make_shared<const ValueCodec<T>>(std::static_pointer_cast<const Codec<T>>(custom.codec))
                            : std::make_shared<const ValueCodec<T>>();
  return Bucket<T>(std::move(*core), std::move(codec));
}
template <class T>
Result<Bucket<T>> OpenBucket(const Context& ctx, Store& store, std::string_view name,
                             std::initializer_list<OpenOption> options = {}) {
  return OpenBucket<T>(ctx, store, name, std::span<const OpenOption>(options.begin(), options.size()));
}

}  // namespace quernhold::kv
