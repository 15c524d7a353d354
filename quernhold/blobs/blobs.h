// The blob engine: objects (bytes with a content type, string meta and an
// optional expiry) under keys of named buckets, kept in the folder "blobs/"
// of a store directory. Small contents live inline in the index blobs.db;
// larger ones are content files under "objects", published in a crash-safe
// order: the file is durable and in place before the row naming it commits.
//
//   auto blobs = blobs::Open(ctx, store);             // once per store directory
//   auto photos = blobs::OpenBucket(ctx, **blobs, "photos");
//   auto up = photos->Of("tenant", 7).Create(ctx, "a.jpg", {blobs::ContentType("image/jpeg")});
//   up->Write(bytes);
//   auto obj = up->Commit(ctx);                      // the object as stored
//
// A failure about one object reaches the caller as a KeyError naming the
// bucket and the path, except a context's end and the engine's closing.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quernhold/base/clock.h"
#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/format.h"
#include "quernhold/base/io.h"
#include "quernhold/engine.h"
#include "quernhold/store.h"
#include "quernhold/store_errors.h"

namespace quernhold::blobs {

namespace detail {
struct State;
class UploadState;
struct BucketAccess;
struct ReaderState;
}  // namespace detail

// The engine's own error values, tested by identity through wrapping.
// "blobs: store is closed": a call after Close; live uploads end with it.
extern const Error ErrClosed;
// "state changed: the key holds a live object": IfNoneMatch failed.
extern const Error ErrLiveObject;
// "state changed: the key holds no live object with the ETag given": IfMatch failed.
extern const Error ErrNoMatch;
// "blobs: the upload has ended: store is closed": a call after Commit or Abort.
extern const Error ErrUploadEnded;
// "state changed: no live object to copy".
extern const Error ErrNoSource;

struct Options {
  // Free bytes uploads leave on the file system; 0: 1 GiB; negative: no check.
  std::int64_t KeepFree = 0;
};

// What one maintenance pass did.
struct Maintained {
  std::int64_t Expired = 0;        // objects deleted because they expired
  std::int64_t Cleared = 0;        // objects deleted because a cleared mark hid them
  std::int64_t Removed = 0;        // unnamed contents whose files and rows went
  std::int64_t Aborted = 0;        // live uploads ended because their context had
  std::int64_t ScrubbedBytes = 0;  // bytes the scrub read
  std::int64_t Damaged = 0;        // contents the scrub marked damaged
};

class Store;
class Bucket;

// Opens the engine: claims "blobs/", opens and migrates blobs.db, recovers
// from a crash and attaches the engine to the store.
Result<std::shared_ptr<Store>> Open(const Context& ctx, ::quernhold::Store& runtime, Options options = {});

class Store final : public Engine, public Snapshotter {
 public:
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Refuses new calls, ends live uploads, waits for admitted calls (or ctx),
  // then once settles the content ids and closes blobs.db. The folder
  // "blobs/" stays claimed until the store closes: the engine does not open
  // again in this store.
  Error Close(const Context& ctx) override;
  // blobs/blobs.db and a hard link (or copy) of every named content file.
  Result<std::vector<SnapshotFile>> Snapshot(const Context& ctx, const std::string& dir) override;
  // One maintenance pass, one at a time: deletes expired objects and those
  // cleared marks hide, removes the files no key names, ends uploads whose
  // context ended, empties leftovers from "uploads", resolves doubtful ids,
  // settles the mark and runs one slice of the scrub. Each kind of deletion
  // works in batches of 10,000 rows, at most ten a pass. Every step runs;
  // their failures come back joined, with counts of what was done.
  Error Maintain(const Context& ctx, Maintained& counts);
  Error Maintain(const Context& ctx) {
    Maintained counts;
    return Maintain(ctx, counts);
  }

  // The engine's shared state (package use).
  const std::shared_ptr<detail::State>& state() const noexcept { return state_; }

 private:
  friend Result<std::shared_ptr<Store>> Open(const Context&, ::quernhold::Store&, Options);
  explicit Store(std::shared_ptr<detail::State> s) : state_(std::move(s)) {}
  // Marks a content whose file is gone damaged and logs the keys naming it.
  void MarkMissing(std::int64_t id);
  std::shared_ptr<detail::State> state_;
};

// An object as calls return it.
struct Object {
  std::string Key;  // relative to the folder of the Bucket that made the call
  std::int64_t Size = 0;
  std::string ETag;  // "\"" + 32 hex digits of the SHA-256's first half + "\""
  std::string ContentType;
  Time Modified;
  Time Expires;  // the zero time: never
  std::map<std::string, std::string> Meta;
};

// The error of one object or folder: "blobs: bucket %q, key %q: %v".
struct KeyError {
  std::string Bucket;
  std::string Path;
  Error Err;

  Error Make() const;
};

// Options of OpenBucket.
struct BucketOption {
  enum class Kind : std::uint8_t { DefaultTTL, MaxSize } kind;
  Duration ttl{0};
  std::int64_t max_size = 0;
};
BucketOption DefaultTTL(Duration d);
BucketOption MaxSize(std::int64_t n);

// Options of object calls.
struct ObjectOption {
  enum class Kind : std::uint8_t { ContentType, Meta, TTL, ExpireAt, Size, IfMatch, IfNoneMatch } kind;
  std::string text;   // ContentType, Meta's name, IfMatch
  std::string value;  // Meta's value
  Duration ttl{0};
  Time at;
  std::int64_t size = 0;
};
ObjectOption ContentType(std::string s);
ObjectOption Meta(std::string name, std::string value);
ObjectOption TTL(Duration d);
ObjectOption ExpireAt(Time t);
ObjectOption Size(std::int64_t n);
ObjectOption IfMatch(std::string etags);
ObjectOption IfNoneMatch();

// An owner as the caller gives it: a text, or an integer of any width
// written in decimal. Anything else is refused when used.
class Owner {
 public:
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Owner>)
  Owner(const T& v) {  // NOLINT: implicit by design
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      text_ = std::string(std::string_view(v));
    } else if constexpr (std::is_same_v<U, bool>) {
      bad_type_ = "bool";
      shown_ = v ? "true" : "false";
    } else if constexpr (std::is_integral_v<U> && !std::is_same_v<U, char>) {
      text_ = std::to_string(v);
    } else if constexpr (std::is_enum_v<U>) {
      text_ = std::to_string(static_cast<std::underlying_type_t<U>>(v));
    } else if constexpr (std::is_floating_point_v<U>) {
      bad_type_ = std::is_same_v<U, float> ? "float32" : "float64";
      shown_ = Sprintf("%v", v);
    } else {
      bad_type_ = "unknown";
      shown_ = "<" + bad_type_ + ">";
    }
  }
  // Empty when the owner is a text or an integer.
  const std::string& bad_type() const noexcept { return bad_type_; }
  const std::string& text() const noexcept { return text_; }
  std::string Shown() const { return bad_type_.empty() ? text_ : shown_; }

 private:
  std::string text_, bad_type_, shown_;
};

// An open object: its bytes, read through Read, ReadAt and Seek, and its
// Object. Move-only; it owns its file and its memory and stays usable after
// Open returns, even after the engine has closed, until Close.
//
// Verification. A Read proves the bytes it hands out only as part of a
// gap-free pass from byte 0 to the end: the Read that completes the pass
// compares the SHA-256 of everything read with the content's and, on a
// mismatch, returns no bytes and fails; from then on every call fails the
// same way. An inline content is verified whole when it is opened. ReadAt,
// and Reads after a forward Seek, hand out bytes unverified: the index
// keeps one hash per content, not per range, and hashing from the start for
// a ranged read would make one byte cost the whole object. The paced scrub
// covers those: a content it finds changed is marked damaged, and every
// Open of it fails from then on.
//
// End of stream: the last bytes come with their count and the next Read
// fails with ErrEOF. A file shorter than the object fails the call that
// needs the missing bytes.
class Reader final : public ::quernhold::Reader, public ::quernhold::ReaderAt {
 public:
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() override;

  // The next bytes, from the reader's offset.
  Result<std::size_t> Read(std::span<char> buf) override;
  // Bytes at off, unverified; the offset does not move. Fewer than buf.size()
  // only at the object's end. May run beside other ReadAt calls.
  Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t off) override;
  // Moves the offset: whence 0 from the start, 1 from the offset, 2 from the
  // end. Past the end is allowed; Read then ends the stream.
  Result<std::int64_t> Seek(std::int64_t offset, int whence);
  // Closes the file and gives the memory back; later calls do nothing. Reads
  // after Close fail.
  Error Close();

  // The object the key held when it was opened.
  const Object& object() const noexcept { return object_; }

 private:
  friend class Bucket;
  Reader(Object object, std::unique_ptr<detail::ReaderState> s) noexcept;
  Object object_;
  std::unique_ptr<detail::ReaderState> s_;
};

// Where a Scan starts and how much it lists.
struct Query {
  std::string Prefix;  // the keys listed begin with it
  std::string After;   // the page starts after this key; empty: at the first
  int Limit = 0;       // the most objects of a page: 0 means 100; at most 1000
};

// One page of a Scan.
struct Page {
  std::vector<Object> Objects;  // in ascending byte order of their keys
  bool More = false;            // objects beyond the page exist
  Query Next;                   // when More: the query of the next page
};

// The live objects of a folder, deeper folders included, and their bytes.
struct Usage {
  std::int64_t Objects = 0;
  std::int64_t Bytes = 0;  // a content shared by several keys counts once per key
};

// The bytes of one object on their way in. Move-only; destroying a live
// upload aborts it.
class Upload {
 public:
  Upload(Upload&&) noexcept = default;
  Upload& operator=(Upload&& other) noexcept;
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;
  ~Upload();

  // Adds bytes: all of them, or none with an error that ends the upload.
  Result<std::size_t> Write(std::string_view bytes);
  // Publishes the bytes as the key's object; the upload ends either way.
  Result<Object> Commit(const Context& ctx);
  // Ends a live upload and removes its bytes; nothing once it has ended.
  void Abort();

 private:
  friend class Bucket;
  explicit Upload(std::shared_ptr<detail::UploadState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::UploadState> s_;
};


// A named bucket seen at a folder of owners: an immutable value.
class Bucket {
 public:
  Bucket() = default;

  const std::string& name() const noexcept { return name_; }
  const std::string& folder() const noexcept { return folder_; }
  std::int64_t id() const noexcept { return id_; }

  // The bucket narrowed under owners; a bad owner's failure comes back from
  // every later call of the value.
  Bucket Of(std::span<const Owner> owners) const;
  template <class... O>
  Bucket Of(const O&... owners) const {
    const Owner list[] = {Owner(owners)..., Owner(std::string_view())};
    return Of(std::span<const Owner>(list, sizeof...(O)));
  }

  // Starts an upload under key. Every object option is allowed.
  Result<Upload> Create(const Context& ctx, std::string_view key, std::span<const ObjectOption> options = {}) const;
  Result<Upload> Create(const Context& ctx, std::string_view key, std::initializer_list<ObjectOption> options) const {
    return Create(ctx, key, std::span<const ObjectOption>(options.begin(), options.size()));
  }

  // The live object under key, open for reading; none when the key holds
  // none. A key replaced while it is opened is opened again, up to three
  // lookups.
  Result<std::optional<Reader>> Open(const Context& ctx, std::string_view key) const;
  // The live object under key without its bytes; none when there is none.
  Result<std::optional<Object>> Stat(const Context& ctx, std::string_view key) const;

  // Removes the object under key (IfMatch only). A missing key is no error.
  Error Delete(const Context& ctx, std::string_view key, std::span<const ObjectOption> options = {}) const;
  Error Delete(const Context& ctx, std::string_view key, std::initializer_list<ObjectOption> options) const {
    return Delete(ctx, key, std::span<const ObjectOption>(options.begin(), options.size()));
  }
  // Names the content of the live object under from under to as well; the
  // options (all but Size) apply to the destination. No byte is copied.
  Result<Object> Copy(const Context& ctx, std::string_view from, std::string_view to,
                      std::span<const ObjectOption> options = {}) const;
  Result<Object> Copy(const Context& ctx, std::string_view from, std::string_view to,
                      std::initializer_list<ObjectOption> options) const {
    return Copy(ctx, from, to, std::span<const ObjectOption>(options.begin(), options.size()));
  }
  // Copy, then removes from (unless from and to are the same key).
  Result<Object> Move(const Context& ctx, std::string_view from, std::string_view to,
                      std::span<const ObjectOption> options = {}) const;
  Result<Object> Move(const Context& ctx, std::string_view from, std::string_view to,
                      std::initializer_list<ObjectOption> options) const {
    return Move(ctx, from, to, std::span<const ObjectOption>(options.begin(), options.size()));
  }
  // Removes every object of the folder, deeper folders included. Past 10,000
  // objects it hides them at once and maintenance deletes them later.
  Error Clear(const Context& ctx) const;

  // A page of the folder's live objects whose keys begin with q.Prefix.
  Result<Page> Scan(const Context& ctx, const Query& q) const;
  // The folder's live objects counted and their sizes added up.
  Result<::quernhold::blobs::Usage> Usage(const Context& ctx) const;

 private:
  friend Result<Bucket> OpenBucket(const Context&, Store&, std::string_view, std::span<const BucketOption>);
  friend class detail::UploadState;
  friend struct detail::BucketAccess;
  std::shared_ptr<detail::State> state_;
  std::int64_t id_ = 0;
  std::string name_;
  std::string folder_;
  int depth_ = 0;
  Duration default_ttl_{0};
  std::int64_t max_size_ = 0;
  Error err_;
};

// Opens (creating when new) the bucket name: 1 to 64 bytes of [a-z0-9_-],
// beginning with a letter or digit.
Result<Bucket> OpenBucket(const Context& ctx, Store& store, std::string_view name,
                          std::span<const BucketOption> options = {});
inline Result<Bucket> OpenBucket(const Context& ctx, Store& store, std::string_view name,
                                 std::initializer_list<BucketOption> options) {
  return OpenBucket(ctx, store, name, std::span<const BucketOption>(options.begin(), options.size()));
}

}  // namespace quernhold::blobs
