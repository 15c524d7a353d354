/*
 * Turns the tokens file's text into SHA-256 digests, each paired with a capability, and answers
 * which capability a presented token grants. LoadTokens opens the file and refuses it if its group
 * or others hold any permission bit. It then reads the file whole, up to a size cap, and hands the
 * text to ParseTokens. ParseTokens splits the text into lines, skips blank and "#" lines, and
 * checks each other line through ParseLine, whose fields are split at Unicode white space. Lookup
 * hashes the presented token's text and compares the digest with every stored one.
 */
#include "quernhold/server/tokens.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quernhold/base/format.h"
#include "quernhold/base/utf8.h"
#include "quernhold/internal/digest/digest.h"
#include "quernhold/internal/encoding/encoding.h"
#include "quernhold/internal/files/files.h"

namespace quernhold::server {

namespace files = ::quernhold::internal::files;

namespace {

// Checked against each raw line before its '\r' is dropped, so a line of 65,535 bytes plus a
// trailing '\r' fails.
constexpr std::size_t kMaxLine = 65535;
// The decoded length, not the text length: 32 bytes are 43 unpadded base64url characters.
constexpr std::size_t kTokenBytes = 32;
// A tokens file is a few lines; anything far past that is no tokens file.
constexpr std::size_t kMaxFile = 16 << 20;

// Accepts the ASCII white space characters, NEL, the no-break space and the Unicode space
// separators; U+2000 to U+200A fall to the range check in default.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The text split at runs of white space.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // The byte offset where the current field began, or npos between fields; e.g. " admin  x" yields
  // "admin", pushed at the second space, and "x", pushed after the loop.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune r = DecodeRune(s.substr(i));
    if (IsSpaceRune(r.rune)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    // Steps by the decoded rune's byte length, so a multibyte space rune such as U+3000 is passed
    // over whole.
    i += static_cast<std::size_t>(r.size);
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

Error ParseLine(std::string_view line, std::string& token, wire::Capability& cap) {
  const std::vector<std::string_view> f = Fields(line);
  // Exactly two fields, so a third one, such as a trailing remark, fails the line.
  if (f.size() != 2) return Errorf("a line is a capability and a token, not %d fields", f.size());
  if (f[0] != wire::kCapabilityAdmin && f[0] != wire::kCapabilityData)
    return Errorf("a capability is admin or data, not %q", f[0]);
  Result<std::string> raw = ::quernhold::internal::encoding::Base64URLDecode(f[1]);
  // A token that does not decode, or decodes to any length but 32 bytes, fails the line; the
  // encoded text is what is kept, so Lookup compares presented text, not decoded bytes.
  if (!raw || raw->size() != kTokenBytes) return Errorf("a token is %d random bytes in base64url", kTokenBytes);
  token = std::string(f[1]);
  cap = std::string(f[0]);
  return {};
}

// Go's file mode text: "-rw-r--r--".
std::string ModeText(mode_t mode) {
  std::string s = S_ISDIR(mode) ? "d" : "-";
  const char* rwx = "rwxrwxrwx";
  // 0400 >> i walks the nine permission bits from owner read to others execute; e.g. 0640 gives
  // "-rw-r-----".
  for (int i = 0; i < 9; i++) s += (mode & (0400 >> i)) ? rwx[i] : '-';
  return s;
}

}  // namespace

std::optional<wire::Capability> Tokens::Lookup(std::string_view token) const {
  const std::string digest = ::quernhold::internal::digest::Sum(token);
  std::optional<wire::Capability> found;
  // Every line is looked at, and every line in full: the time taken says
  // nothing of where, or whether, the token matched.
  for (const Line& line : known_)
    if (CRYPTO_memcmp(line.digest.data(), digest.data(), digest.size()) == 0) found = line.capability;
  return found;
}

Result<Tokens> ParseTokens(std::string_view text) {
  Tokens tokens;
  std::size_t number = 0;
  while (!text.empty()) {
    // Counted before any skip, so after blank and comment lines the reported number is still the
    // file's line number.
    number++;
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without '\n' takes the rest of the text; a trailing '\n' empties the text and
    // ends the loop without an extra empty line.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.size() > kMaxLine) return Fail(Error::New("token too long"));
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Trimmed: leading and trailing white space, as the fields see it.
    const std::vector<std::string_view> f = Fields(line);
    // Tested on the first field, so a '#' after leading white space still marks a comment.
    if (f.empty() || f[0].starts_with('#')) continue;
    std::string token;
    wire::Capability cap;
    if (Error err = ParseLine(line, token, cap)) return Fail(Errorf("server: tokens, line %d: %w", number, err));
    tokens.known_.push_back({::quernhold::internal::digest::Sum(token), std::move(cap)});
  }
  return tokens;
}

Result<Tokens> LoadTokens(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("server: tokens: %w", files::PathError("open", path, errno)));
  files::File file(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Errorf("server: tokens: %w", files::PathError("stat", path, errno)));
  // Any group or others bit refuses the file: 0600 and 0400 pass, while 0640 and 0604 fail.
  if (st.st_mode & 077)
    return Fail(Errorf("server: tokens file %s has mode %s, which its group or others may use; tokens are secrets: "
                       "chmod 600 %s",
                       path, ModeText(st.st_mode), path));
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    Result<std::size_t> n = files::ReadSome(fd, {buf, sizeof buf}, path);
    if (!n) return Fail(Errorf("server: tokens: %w", n.error()));
    if (*n == 0) break;
    text.append(buf, *n);
    // Checked after each append, so a file of exactly kMaxFile bytes passes and the first read
    // that goes past it fails.
    if (text.size() > kMaxFile) return Fail(Errorf("server: tokens file %s: past %d bytes", path, kMaxFile));
  }
  return ParseTokens(text);
}

}  // namespace quernhold::server
