// Once buckets keep the answer of a piece of work per key: Run returns the
// stored answer, or runs the work and stores its answer for the bucket's
// lifetime (DefaultTTL, else 24 hours). In this process at most one run per
// key runs at a time; the others wait for it and then read its answer.
//
//   auto sent = kv::OpenOnce<std::string>(ctx, kv, "receipts");
//   auto r = sent->Run(ctx, order_id, [&](const Context& c) -> Result<std::string> { return Charge(c); });
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "quernhold/base/function_ref.h"
#include "quernhold/kv/bucket.h"

namespace quernhold::kv {

namespace detail {
// Settles a once bucket's options (Sliding refused), claims the name as
// "once" and gives the answers bucket's core.
Result<BucketCore> OpenOnceCore(const Context& ctx, Store& store, std::string_view name,
                                std::span<const OpenOption> options, const std::type_info& type,
                                const std::string& type_name, bool has_builtin, CustomCodecSlot& codec);
// The run loop: get reads a stored answer (found tells whether there was
// one); run runs the work and stores its answer, once per key at a time.
Error RunOnce(const BucketCore& answers, const Context& ctx, const KeyArg& key, FunctionRef<Error(bool&)> get,
              FunctionRef<Error()> run);
}  // namespace detail

template <class T>
class Once {
 public:
  Once() = default;

  template <class... K>
  Once Of(const K&... owners) const {
    Once o;
    o.answers_ = answers_.Of(owners...);
    return o;
  }
  Once Of(std::span<const KeyArg> owners) const {
    Once o;
    o.answers_ = answers_.Of(owners);
    return o;
  }

  // The stored answer and whether there is one.
  Result<std::pair<T, bool>> Get(const Context& ctx, const KeyArg& key) const { return answers_.Get(ctx, key); }
  // The stored answer, or f's answer, stored. f's error comes back as it is
  // and stores nothing; a failed store returns its error (nothing stored),
  // and the answer with it through the form below.
  Result<T> Run(const Context& ctx, const KeyArg& key, FunctionRef<Result<T>(const Context&)> f) const {
    T answer{};
    if (Error err = Run(ctx, key, f, answer)) return Fail(err);
    return answer;
  }
  // Run with the answer kept beside the error: f's answer when storing it
  // failed (the answer then not stored), else as above.
  Error Run(const Context& ctx, const KeyArg& key, FunctionRef<Result<T>(const Context&)> f, T& answer) const {
    answer = T{};
    return detail::RunOnce(
        answers_.core(), ctx, key,
        [&](bool& found) -> Error {
          auto got = answers_.Get(ctx, key);
          if (!got) return got.error();
          found = got->second;
          if (found) answer = std::move(got->first);
          return {};
        },
        [&]() -> Error {
          auto r = f(ctx);
          if (!r) return r.error();
          answer = std::move(*r);
          // The answer is kept even when the caller gives up meanwhile.
          auto [keep, cancel] = WithTimeout(WithoutCancel(ctx), std::chrono::seconds(10));
          return answers_.Set(keep, key, answer);
        });
  }
  Error Delete(const Context& ctx, const KeyArg& key) const { return answers_.Delete(ctx, key); }

 private:
  template <class U>
  friend Result<Once<U>> OpenOnce(const Context&, Store&, std::string_view, std::span<const BucketOption>);
  static Once Make(BucketCore core, std::shared_ptr<const ValueCodec<T>> codec) {
    Once o;
    o.answers_ = Bucket<T>(std::move(core), std::move(codec));
    return o;
  }
  Bucket<T> answers_;
};

template <class T>
Result<Once<T>> OpenOnce(const Context& ctx, Store& store, std::string_view name,
                         std::span<const BucketOption> options) {
  CustomCodecSlot custom;
  auto core = detail::OpenOnceCore(ctx, store, name, options, typeid(T), TypeName<T>(), kHasBuiltinCodec<T>, custom);
  if (!core) return Fail(core.error());
  auto codec = custom.codec
                   ? std::make_shared<const ValueCodec<T>>(std::static_pointer_cast<const Codec<T>>(custom.codec))
                   : std::make_shared<const ValueCodec<T>>();
  return Once<T>::Make(std::move(*core), std::move(codec));
}
template <class T>
Result<Once<T>> OpenOnce(const Context& ctx, Store& store, std::string_view name,
                         std::initializer_list<BucketOption> options = {}) {
  return OpenOnce<T>(ctx, store, name, std::span<const BucketOption>(options.begin(), options.size()));
}

}  // namespace quernhold::kv
