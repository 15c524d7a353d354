// Text forms of integers and bytes shared by every package: base 36 (versions),
// padded standard base64 (byte strings in JSON), unpadded base64url (tokens,
// secrets, series identities), lower-case hexadecimal (digests), and the two
// percent-encodings of a URI (a path, a query component).
//
// Encoders never fail. The base64 and hexadecimal decoders are strict: any
// text they accept is the one their encoder writes for the result
// (hexadecimal also accepts upper-case letters). Base 36 reads as Go's
// strconv.ParseInt does: letters in either case, leading zeros and, for the
// signed form, a "+" are accepted too. Failures wrap ErrSyntax, or ErrRange
// for a number too large for its type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quernhold/base/errors.h"

namespace quernhold::internal::encoding {

// A text that is not in the expected form.
inline const Error ErrSyntax = Sentinel(Error::New("invalid syntax"));
// A number that does not fit its type.
inline const Error ErrRange = Sentinel(Error::New("value out of range"));

// Base 36 with the digits 0-9 and a-z, a leading "-" when negative:
// 35 is "z", 36 is "10", -1 is "-1".
std::string FormatInt36(std::int64_t v);
std::string FormatUint36(std::uint64_t v);

// Reads base 36 with letters in either case. ParseInt36 allows one leading
// "+" or "-"; ParseUint36 allows no sign. Failures: "parse base 36 %q: %w"
// around ErrSyntax (empty, a bad digit, a lone sign) or ErrRange.
Result<std::int64_t> ParseInt36(std::string_view s);
Result<std::uint64_t> ParseUint36(std::string_view s);

// Standard base64 with "=" padding. Decoding refuses a length that is not a
// multiple of 4, bytes outside the alphabet (line breaks included), padding
// anywhere but at the end, and non-zero bits left over in the last character.
// Failure: "illegal base64 data at input byte %d" around ErrSyntax.
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

// URL-safe base64 ("-" and "_") without padding. Decoding refuses "=", bytes
// outside the alphabet, a length of 1 modulo 4 and non-zero leftover bits.
std::string Base64URLEncode(std::string_view data);
Result<std::string> Base64URLDecode(std::string_view text);

// Two lower-case hexadecimal digits per byte. Decoding accepts either case;
// failures: "odd length hex string" or "illegal hex data at input byte %d",
// both around ErrSyntax.
std::string HexEncode(std::string_view data);
Result<std::string> HexDecode(std::string_view text);

// A URI path: ASCII letters, digits and - . _ ~ $ & + , / : ; = @ stay as they
// are; every other byte becomes "%" and two upper-case hexadecimal digits.
std::string EscapePath(std::string_view s);

// A URI query component: ASCII letters, digits and - . _ ~ stay as they are, a
// space becomes "+", every other byte "%" and two upper-case hexadecimal digits.
std::string EscapeQuery(std::string_view s);

}  // namespace quernhold::internal::encoding
