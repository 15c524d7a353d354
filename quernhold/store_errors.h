// The store's sentinel errors and LimitError: the vocabulary every engine,
// the server and the command line share. Callers wrap the sentinels with
// detail and test for them with Is, never by text.
#pragma once

#include <cstdint>
#include <string>

#include "quernhold/base/errors.h"

namespace quernhold {

struct FmtSpec;

// A bad argument, option, name, size or message.
inline const Error ErrInvalidRequest = Sentinel(Error::New("invalid request"));
// A bound or budget would be passed; the default kind of a LimitError.
inline const Error ErrResourceLimit = Sentinel(Error::New("resource limit"));
// A call after the store or the engine has begun to close.
inline const Error ErrStoreClosed = Sentinel(Error::New("store is closed"));
// A name claimed already, a directory locked by another store, a second
// self-metrics writer, a resource owned by another.
inline const Error ErrInUse = Sentinel(Error::New("already in use"));
// A precondition on stored state failed (a version, a lease).
inline const Error ErrStateChanged = Sentinel(Error::New("state changed"));
// Stored bytes that do not decode or verify.
inline const Error ErrCorruptData = Sentinel(Error::New("corrupt data"));
// Data older than what an engine keeps.
inline const Error ErrTooOld = Sentinel(Error::New("too old"));
// Data newer than the store's clock allows.
inline const Error ErrTooNew = Sentinel(Error::New("too new"));
// Work on an item is suspended after damage.
inline const Error ErrSuspended = Sentinel(Error::New("suspended"));

// A passed bound. Its text is "<kind>: <Name>: <Wanted> past <Bound>", the
// kind being Kind or ErrResourceLimit when Kind is empty; it unwraps to the
// same, so Is(err, ErrResourceLimit) finds every LimitError without a Kind.
// Build the error value with Err() (or MakeLimitError); find the record in a
// chain with As<LimitError>(err).
struct LimitError {
  std::string Name;          // what is bounded, such as "store memory"
  std::int64_t Wanted = 0;   // what was asked for
  std::int64_t Bound = 0;    // the bound
  Error Kind;                // may be empty

  // Kind, or ErrResourceLimit when Kind is empty.
  const Error& Unwrap() const noexcept { return Kind ? Kind : ErrResourceLimit; }
  std::string Text() const;
  Error Err() const;
};

inline Error MakeLimitError(std::string name, std::int64_t wanted, std::int64_t bound, Error kind = {}) {
  return LimitError{std::move(name), wanted, bound, std::move(kind)}.Err();
}

void FormatValue(std::string& out, const LimitError& e, const FmtSpec& spec);

}  // namespace quernhold
