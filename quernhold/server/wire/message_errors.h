// The errors of reading a message body: every decoding failure wraps
// ErrInvalidMessage; fields a reader does not know are reported, after the
// whole body was read, by an UnknownFieldsError.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quernhold/base/errors.h"

namespace quernhold::server::wire {

inline const quernhold::Error ErrInvalidMessage = quernhold::Error::New("invalid message");
inline const quernhold::Error ErrUnknownField = quernhold::Error::New("a field this reader does not know");

// The field numbers a reader skipped, in the order met. Carried as the typed
// record of an error that reads "a field this reader does not know: 7,9" and
// unwraps to ErrUnknownField; find it with As<UnknownFieldsError>.
struct UnknownFieldsError {
  std::vector<std::uint64_t> Keys;

  // The numbers in decimal joined by "," without blanks.
  std::string List() const;
  // This record as an error value.
  quernhold::Error ToError() const;
};

// None when err itself is an UnknownFieldsError (the body was well formed and
// every known field was read), err otherwise. Readers that tolerate newer
// peers apply it to a Decode's result.
quernhold::Error SkipUnknown(const quernhold::Error& err);

}  // namespace quernhold::server::wire
