// Errors as values.
//
// An Error is a cheap, copyable handle: empty means success. A failure has a
// text, the causes it wraps (none, one, or several for "%w: %w" and joins) and
// optionally a typed record (KeyError, LimitError, ...) that callers find with
// As<T>. Sentinels are errors created once and compared by identity; Is walks
// every cause depth-first, so a sentinel is found through any wrapping or join.
// Nothing here throws; an error never crosses a call as an exception.
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace quernhold {

class [[nodiscard]] Error {
 public:
  Error() noexcept = default;

  // A plain error with this text and no cause. Sentinels are made this way,
  // once, and kept: each call makes a distinct identity.
  static Error New(std::string text);

  // An error with a text and the causes it wraps (empty causes are dropped).
  static Error Wrap(std::string text, std::vector<Error> causes);

  // An error carrying a typed record, found again with As<T>. The record's
  // text is given; causes are what the record unwraps to.
  template <class T>
  static Error Typed(T record, std::string text, std::vector<Error> causes = {});

  // True for a failure, false for success.
  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // The error's text; empty for success.
  const std::string& Text() const noexcept;
  // The errors this one wraps directly.
  std::span<const Error> Causes() const noexcept;

  // Identity: two handles of the same error value.
  bool SameAs(const Error& other) const noexcept { return node_ == other.node_; }

  // The typed record carried by this very error (not its causes), or null.
  template <class T>
  const T* Record() const noexcept;

 private:
  struct Node;
  template <class T>
  struct TypedNode;
  explicit Error(std::shared_ptr<const Node> node) noexcept : node_(std::move(node)) {}
  static Error Make(std::shared_ptr<Node> node, std::string text, std::vector<Error> causes);

  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string text;
  std::vector<Error> causes;
  const std::type_info* type = nullptr;  // the typed record's type, if any
  virtual ~Node() = default;
};

template <class T>
struct Error::TypedNode final : Error::Node {
  explicit TypedNode(T r) : record(std::move(r)) {}
  T record;
};

template <class T>
Error Error::Typed(T record, std::string text, std::vector<Error> causes) {
  auto node = std::make_shared<TypedNode<T>>(std::move(record));
  node->type = &typeid(T);
  return Make(std::move(node), std::move(text), std::move(causes));
}

template <class T>
const T* Error::Record() const noexcept {
  if (!node_ || !node_->type || *node_->type != typeid(T)) return nullptr;
  return &static_cast<const TypedNode<T>&>(*node_).record;
}

// Keeps a sentinel's identity alive for the life of the process: a copy is
// held where it is never destroyed, so a thread still running while the
// process exits (a detached closer, a timer) may still use the sentinel after
// static destruction has begun. Sentinels are held as
// `const Error ErrX = Sentinel(Error::New("..."));`.
Error Sentinel(Error e);

// Whether err is target or wraps it anywhere (through wraps and joins).
bool Is(const Error& err, const Error& target) noexcept;

// The first record of type T found depth-first in err's tree, or null. The
// pointer lives as long as err does.
template <class T>
const T* As(const Error& err) noexcept {
  if (!err) return nullptr;
  if (const T* r = err.Record<T>()) return r;
  for (const Error& c : err.Causes())
    if (const T* r = As<T>(c)) return r;
  return nullptr;
}

// Several failures of one clean-up as one error: the texts one per line, each
// cause still testable. Empty errors add nothing; a join of nothing is success.
Error Join(std::span<const Error> errs);
Error Join(std::initializer_list<Error> errs);

// A result: a value, or the error that stopped it.
template <class T>
using Result = std::expected<T, Error>;

// Spells the error branch of a Result: `return Fail(err);`.
inline std::unexpected<Error> Fail(Error err) noexcept { return std::unexpected<Error>(std::move(err)); }

}  // namespace quernhold
