// One object call's settings and the write core every change runs through.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/blobs/state.h"
#include "quernhold/internal/sqlite/reader_writer.h"

namespace quernhold::blobs::detail {

inline constexpr int kMaxSegments = 16;
inline constexpr std::size_t kMaxPath = 1024;
inline constexpr std::size_t kMaxMeta = 2048;
inline constexpr std::size_t kMaxContentType = 256;

// The row under a key, as a write or a precondition sees it.
struct Current {
  bool found = false;
  bool hidden = false;
  std::int64_t content = 0;
  std::int64_t size = 0;
  std::string etag;
  std::string content_type;
  std::optional<std::int64_t> expires;
  std::optional<std::string> meta;

  bool Live(std::int64_t now) const { return found && !hidden && (!expires || now < *expires); }
};

struct CallSettings {
  std::string content_type;
  bool typed = false;
  std::map<std::string, std::string> meta;
  Duration ttl{0};
  Time expire_at;
  std::int64_t size = -1;
  std::string if_match;
  bool if_none_match = false;
  std::vector<std::string_view> given;
  Error err;

  // The expiry a write stores at now (Unix ms), or none.
  std::optional<std::int64_t> Expires(std::int64_t now, Duration default_ttl) const;
  // IfMatch / IfNoneMatch against the row under the key.
  Error Check(std::int64_t now, const Current& cur) const;
};

// An object call that passed its checks.
struct Call {
  std::string path;
  std::string key;
  CallSettings settings;
};

// Which options an operation takes, by ObjectOption::Kind bit.
inline constexpr unsigned kCreateOptions = 0x7F;

Error CheckSegment(std::string_view s);
Error PathOf(std::string_view folder, int depth, std::string_view key);
CallSettings Collect(std::span<const ObjectOption> options, std::string_view operation, unsigned allowed);
// The common start of an object call; the failure unwrapped.
Result<Call> Begin(const Bucket& b, std::string_view key, std::string_view operation,
                   std::span<const ObjectOption> options, unsigned allowed);
// A failure as the caller sees it: a KeyError unless it is a context's end,
// the engine's closing or a KeyError already.
Error FailAt(const Bucket& b, const Error& err, std::string_view path);
bool Matches(std::string_view list, std::string_view etag);
std::string ETagText(std::string_view etag16);
// The meta text: none for an empty map.
std::optional<std::string> MetaText(const std::map<std::string, std::string>& meta);
Result<std::map<std::string, std::string>> MetaOf(std::string_view text);
// The row under a path through r (a reader, or the change's writer).
Result<Current> ReadCurrentOn(const Context& ctx, sqlite::Reader& r, std::int64_t bucket, std::string_view path);
// The row under a path on a reader connection outside a transaction.
Result<Current> ReadCurrent(const Context& ctx, State& s, std::int64_t bucket, std::string_view path);

// The content a version names.
struct Content {
  std::int64_t id = 0;
  std::int64_t size = 0;
  std::string etag;    // 16 bytes
  std::string sha256;  // 32 bytes
  std::string_view body;
  bool is_inline = false;
  bool shared = false;
};

struct Version {
  Content content;
  std::int64_t revision = 0;
  std::string content_type;
  std::int64_t modified = 0;
  std::optional<std::int64_t> expires;
  std::map<std::string, std::string> meta;

  Object ObjectAt(std::string_view folder, std::string_view path) const;
};

// The state of one write function while it runs.
class Change {
 public:
  Change(Context ctx, sqlite::Writer& w, State& s, std::int64_t now) : ctx_(std::move(ctx)), w_(w), s_(s), now_(now) {}
  std::int64_t now() const noexcept { return now_; }
  std::vector<std::int64_t>& freed() noexcept { return freed_; }

  Result<Current> CurrentRow(std::int64_t bucket, std::string_view path);
  Error Replace(std::int64_t bucket, std::string_view path, Version& v, const CallSettings& settings);
  Error Name(const Content& c);
  Error Write(std::int64_t bucket, std::string_view path, const Version& v);
  Error Remove(std::int64_t bucket, std::string_view path);
  Error Release(std::int64_t id, std::int64_t n);
  Error ReleaseAll(std::span<const std::int64_t> ids);
  Result<std::int64_t> NextRevision();

 private:
  Context ctx_;
  sqlite::Writer& w_;
  State& s_;
  std::int64_t now_;
  std::vector<std::int64_t> freed_;
};

// Runs fn as one grouped write weighing bytes; removes freed files once committed.
Error Commit(const Context& ctx, State& s, std::int64_t bytes, FunctionRef<Error(Change&)> fn);

}  // namespace quernhold::blobs::detail
