/*
 * Turns skipped field numbers into an error that unwraps to ErrUnknownField, and lets readers drop
 * that error.
 */
#include "quernhold/server/wire/message_errors.h"

namespace quernhold::server::wire {

// Keys {7, 9} give "7,9"; no keys give empty text.
std::string UnknownFieldsError::List() const {
  std::string out;
  for (std::size_t i = 0; i < Keys.size(); i++) {
    if (i > 0) out += ',';
    out += std::to_string(Keys[i]);
  }
  return out;
}

quernhold::Error UnknownFieldsError::ToError() const {
  std::string text = ErrUnknownField.Text();
  text += ": ";
  text += List();
  return quernhold::Error::Typed(*this, std::move(text), {ErrUnknownField});
}

quernhold::Error SkipUnknown(const quernhold::Error& err) {
  // Only an error carrying an UnknownFieldsError record is cleared; any other error comes back
  // unchanged.
  if (err.Record<UnknownFieldsError>() != nullptr) return {};
  return err;
}

}  // namespace quernhold::server::wire
