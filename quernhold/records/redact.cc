/*
 * Lower-cases text and hides the values of sensitive keys in JSON field values. New lower-cases
 * the keys and drops repeats. Hides matches a key whole or by its part after the last dot, and
 * Mentioned is a cheaper test: does any key occur anywhere in the lowered text? Rewrite re-emits a
 * JSON object or array token by token, putting "[redacted]" in place of each hidden key's value.
 * JSON runs Mentioned before Rewrite, and Fields applies both to a FieldBuilder's fields from an
 * index on.
 */
#include "quernhold/records/redact.h"

#include <unicode/uchar.h>

#include "quernhold/base/format.h"
#include "quernhold/base/utf8.h"
#include "quernhold/json/json.h"
#include "quernhold/records/console.h"

namespace quernhold::records {

void AppendLower(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // ASCII takes the fast path: only A to Z change, by adding 32.
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      i++;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    // A byte of 0x80 or more that decodes as one byte starts no valid encoding, so it is copied as
    // it stands rather than mapped.
    if (d.size == 1) {
      out += s[i];
    } else {
      AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    }
    i += static_cast<std::size_t>(d.size);
  }
}

std::shared_ptr<const Redactor> Redactor::New(std::span<const std::string> keys) {
  // No keys gives a null redactor, so callers must test for null before use.
  if (keys.empty()) return nullptr;
  auto r = std::make_shared<Redactor>();
  for (const std::string& k : keys) {
    std::string lower;
    AppendLower(lower, k);
    // The set gives lookup, and keys_ keeps the first-seen order for Mentioned's scan.
    if (r->set_.insert(lower).second) r->keys_.push_back(std::move(lower));
  }
  return r;
}

bool Redactor::Hides(std::string_view key) const {
  thread_local std::string lower;
  lower.clear();
  AppendLower(lower, key);
  if (set_.contains(lower)) return true;
  const std::size_t dot = lower.rfind('.');
  // For example, "User.Password" lowers to "user.password"; its last part "password" is hidden
  // when "password" is a key.
  return dot != std::string::npos && set_.contains(lower.substr(dot + 1));
}

bool Redactor::Mentioned(std::string_view t) const {
  thread_local std::string lower;
  lower.clear();
  AppendLower(lower, t);
  for (const std::string& k : keys_)
    if (lower.find(k) != std::string::npos) return true;
  return false;
}

Result<std::string> Redactor::Rewrite(std::string_view t) const {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r'))
    t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r'))
    t.remove_suffix(1);
  // Text that does not open an object or array comes back trimmed but otherwise unchanged.
  if (t.empty() || (t.front() != '{' && t.front() != '[')) return std::string(t);

  json::Reader r(t);
  std::string out;
  struct Level {
    char close;
    bool first;
  };
  // Each open container holds its closing character and whether no element has been read yet. Only
  // the first place may close at once, as in an empty container; every later element needs a
  // comma.
  std::vector<Level> stack;
  auto open = [&](char c) {
    (void)r.Consume(c);
    out += c;
    stack.push_back({c == '{' ? '}' : ']', true});
  };
  auto broken = [&] { return std::unexpected(Errorf("records: redact: not JSON at offset %d", r.offset())); };
  open(r.Peek());
  while (!stack.empty()) {
    Level& top = stack.back();
    const char close = top.close;
    if (top.first) {
      top.first = false;
      if (r.Consume(close)) {
        out += close;
        stack.pop_back();
        continue;
      }
    } else {
      if (r.Consume(close)) {
        out += close;
        stack.pop_back();
        continue;
      }
      if (!r.Consume(',')) return broken();
      out += ',';
    }
    bool hidden = false;
    if (close == '}') {
      if (r.Peek() != '"') {
        Result<std::string_view> token = r.RawValue();
        return std::unexpected(Errorf("an object's key is %s", token ? *token : std::string_view("?")));
      }
      Result<std::string> key = r.String();
      if (!key) return std::unexpected(key.error());
      // The key is written again from its decoded text, so its escapes may come out differently
      // from the input's.
      AppendJSONString(out, *key);
      if (!r.Consume(':')) return broken();
      out += ':';
      hidden = Hides(*key);
    }
    if (hidden) {
      // The hidden value is read whole, nested containers included, and only the placeholder is
      // written.
      if (Result<std::string_view> v = r.RawValue(); !v) return std::unexpected(v.error());
      out += "\"[redacted]\"";
      continue;
    }
    const char c = r.Peek();
    if (c == '{' || c == '[') {
      // Nesting deeper than json::kMaxDepth is refused as not JSON.
      if (stack.size() >= static_cast<std::size_t>(json::kMaxDepth)) return broken();
      open(c);
      continue;
    }
    Result<std::string_view> v = r.RawValue();
    if (!v) return std::unexpected(v.error());
    out += *v;
  }
  // Anything after the top-level value makes the whole text invalid.
  if (!r.AtEnd()) return broken();
  return out;
}

std::optional<std::string> Redactor::JSON(std::string_view t) const {
  if (t.empty() || (t.front() != '{' && t.front() != '[')) return std::nullopt;
  if (!Mentioned(t)) return std::nullopt;
  Result<std::string> out = Rewrite(t);
  // A failed or unchanged rewrite gives nullopt, so the caller keeps the original value.
  if (!out || *out == t) return std::nullopt;
  return std::move(*out);
}

void Redactor::Fields(FieldBuilder& b, std::size_t from) const {
  static constexpr std::string_view kRedacted = "\"[redacted]\"";
  for (std::size_t i = from; i < b.size(); i++) {
    if (Hides(b.Key(i))) {
      // A value already equal to the placeholder is left alone, so a second pass sets nothing.
      if (b.Value(i) != kRedacted) b.SetValue(i, kRedacted);
      continue;
    }
    if (std::optional<std::string> v = JSON(b.Value(i))) b.SetValue(i, *v);
  }
}

}  // namespace quernhold::records
