// SHA-256 over OpenSSL's SHA256_CTX. OpenSSL 3 marks the low-level calls
// deprecated, yet its EVP interface offers no way to take a hash's state out
// and put it back; this file is the one place that uses them, and Save and
// Restore read and write the context's fields (the chaining words, the bit
// count, the pending block) rather than its memory, so the saved form does
// not depend on the library's layout.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/sha.h>

#include <cstring>

#include "quernhold/base/format.h"
#include "quernhold/internal/digest/digest.h"
#include "quernhold/internal/encoding/encoding.h"

namespace quernhold::internal::digest {
namespace {

constexpr std::uint8_t kStateVersion = 1;
constexpr std::size_t kStateHead = 1 + 8 * 4 + 8;  // version, words, count
// The bit count is 64 bits wide: a byte count past this cannot be hashed.
constexpr std::uint64_t kMaxBytes = (std::uint64_t{1} << 61) - 1;

void PutBE(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint64_t GetBE(std::string_view in, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; i++) v = (v << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

struct SHA256::Ctx {
  SHA256_CTX c;
};

SHA256::SHA256() : ctx_(std::make_unique<Ctx>()) { SHA256_Init(&ctx_->c); }
SHA256::~SHA256() = default;
SHA256::SHA256(SHA256&&) noexcept = default;
SHA256& SHA256::operator=(SHA256&&) noexcept = default;

void SHA256::Write(std::string_view data) noexcept { SHA256_Update(&ctx_->c, data.data(), data.size()); }

std::string SHA256::Sum() const {
  SHA256_CTX copy = ctx_->c;
  std::string out(kSize, '\0');
  SHA256_Final(reinterpret_cast<unsigned char*>(out.data()), &copy);
  return out;
}

std::uint64_t SHA256::Size() const noexcept {
  return ((std::uint64_t{ctx_->c.Nh} << 32) | ctx_->c.Nl) >> 3;
}

std::string SHA256::Save() const {
  const SHA256_CTX& c = ctx_->c;
  std::string out;
  out.reserve(kStateHead + kBlockSize);
  out += static_cast<char>(kStateVersion);
  for (const SHA_LONG word : c.h) PutBE(out, word, 4);
  PutBE(out, Size(), 8);
  out.append(reinterpret_cast<const char*>(c.data), c.num);
  return out;
}

Result<SHA256> SHA256::Restore(std::string_view saved) {
  if (saved.size() < kStateHead || saved.size() >= kStateHead + kBlockSize)
    return Fail(Errorf("%w: %d bytes, not %d to %d", ErrBadState, saved.size(), kStateHead,
                       kStateHead + kBlockSize - 1));
  if (static_cast<std::uint8_t>(saved[0]) != kStateVersion)
    return Fail(Errorf("%w: version %d, this build reads %d", ErrBadState, static_cast<int>(
                           static_cast<std::uint8_t>(saved[0])), static_cast<int>(kStateVersion)));
  const std::uint64_t size = GetBE(saved.substr(1 + 32), 8);
  if (size > kMaxBytes) return Fail(Errorf("%w: %d bytes hashed, more than SHA-256 takes", ErrBadState, size));
  const std::size_t pending = saved.size() - kStateHead;
  if (size % kBlockSize != pending)
    return Fail(Errorf("%w: %d bytes pending after %d hashed, not %d", ErrBadState, pending, size,
                       size % kBlockSize));
  SHA256 out;
  SHA256_CTX& c = out.ctx_->c;
  for (std::size_t i = 0; i < 8; i++) c.h[i] = static_cast<SHA_LONG>(GetBE(saved.substr(1 + 4 * i), 4));
  const std::uint64_t bits = size << 3;
  c.Nl = static_cast<SHA_LONG>(bits & 0xffffffffu);
  c.Nh = static_cast<SHA_LONG>(bits >> 32);
  std::memset(c.data, 0, sizeof c.data);
  std::memcpy(c.data, saved.data() + kStateHead, pending);
  c.num = static_cast<unsigned int>(pending);
  return out;
}

std::string Sum(std::string_view data) {
  SHA256 h;
  h.Write(data);
  return h.Sum();
}

std::string Hex(std::string_view sum) { return encoding::HexEncode(sum); }

}  // namespace quernhold::internal::digest
