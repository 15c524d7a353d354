/*
 * Out-of-line parts of the bounded reader: the multi-byte varint path, string lists, the expansion
 * charge and the final check, each returning early once a failure is kept.
 */
#include "quernhold/records/cursor.h"

#include "quernhold/store_errors.h"

namespace quernhold::records {

Error Corrupt(std::string_view what) {
  return Error::Wrap(std::string(ErrCorruptData.Text()) + ": records: " + std::string(what), {ErrCorruptData});
}

// Seven bits per byte, lowest group first; a tenth byte may only be 0 or 1, the one bit left of
// 64, so "ffffffffffffffffff02" fails. Nothing is consumed unless the read succeeds.
bool ByteCursor::ReadLongVarint(std::uint64_t& v) {
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i >= rest_.size()) return false;
    const auto b = static_cast<std::uint8_t>(rest_[i]);
    if (i == 9 && b > 1) return false;
    x |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      rest_.remove_prefix(i + 1);
      v = x;
      return true;
    }
  }
  return false;
}

void ByteCursor::Strings(std::int64_t max_count, std::int64_t max_len, std::vector<std::string_view>& out) {
  out.clear();
  // Count returns at most max_count, or 0 once failed, so the reserve below is never larger than
  // the caller's bound.
  const std::uint64_t n = Count(max_count);
  if (err_) return;
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(String(max_len));
}

bool ByteCursor::Expand(std::int64_t n) {
  if (err_) return false;
  // The check is written as limit minus used, so adding n can never overflow.
  if (!bound_ || n < 0 || n > bound_->limit - bound_->used) {
    Fail("expanded text over its bound");
    return false;
  }
  bound_->used += n;
  return true;
}

Error ByteCursor::Finish() {
  if (err_) return err_;
  if (!rest_.empty()) Fail("trailing bytes");
  return err_;
}

}  // namespace quernhold::records
