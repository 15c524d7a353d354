// The paced scrub: one slice per maintenance pass, its place kept in blobs.db.
#include "quernhold/blobs/scrub.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/base/log.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/json/json.h"

namespace quernhold::blobs::detail {

namespace digest = ::quernhold::internal::digest;

namespace {

constexpr std::string_view kMarker = "sha\x03";
constexpr std::size_t kWords = 4 + 32;                   // the marker and the chaining words
constexpr std::size_t kCountAt = kWords + digest::kBlockSize;
// The digest package's own saved form: a version byte, the words, the count,
// the pending bytes.
constexpr std::size_t kOwnHead = 1 + 32 + 8;
constexpr int kMaxKeys = 16;

void PutBE64(std::string& out, std::uint64_t v) {
  for (int i = 7; i >= 0; i--) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint64_t GetBE64(std::string_view in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  return v;
}

// The keys naming a damaged content, as a log attribute: a list of texts.
class KeyList final : public LogAny {
 public:
  explicit KeyList(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  void AppendText(std::string& out) const override {
    out += '[';
    for (std::size_t i = 0; i < keys_.size(); i++) {
      if (i) out += ' ';
      out += keys_[i];
    }
    out += ']';
  }
  Error AppendJSON(std::string& out) const override {
    out += '[';
    for (std::size_t i = 0; i < keys_.size(); i++) {
      if (i) out += ',';
      json::AppendString(out, keys_[i]);
    }
    out += ']';
    return {};
  }

 private:
  std::vector<std::string> keys_;
};

// The row of the table scrub.
struct Place {
  std::int64_t content = 0;
  std::int64_t offset = 0;
  std::optional<std::string> state;
  std::int64_t pace = 0;

  void MoveTo(std::int64_t id) {
    content = id;
    offset = 0;
    state.reset();
  }
};

// What a read of stored bytes found: the bytes, none (missing or short), a
// file that cannot be read (a bad sector, a folder or a link in its place),
// or a failure that is not the content's (the index, or the process short of
// descriptors or memory).
enum class Got : std::uint8_t { Bytes, Missing, Unreadable, Failed };

// Whether a failure to open or read a content file is the process's for
// now rather than the file's: the slice then fails, and the next one reads
// the content again.
bool Passing(const Error& err) {
  const auto* e = As<files::Errno>(err);
  if (!e) return true;
  switch (e->code) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EAGAIN:
    case EINTR: return true;
    default: return false;
  }
}

class Slice {
 public:
  Slice(const Context& ctx, State& s, std::span<char> buf, ScrubResult& out)
      : ctx_(ctx), s_(s), buf_(buf), out_(out) {}

  Error Load() {
    return s_.file().Lookup(ctx_, [&](sqlite::Reader& r) {
      return sqlite::QueryRowByKey(ctx_, r, "select content, offset, state, pace from scrub")
          .Scan(place_.content, place_.offset, place_.state, place_.pace);
    });
  }

  Error Run() {
    if (place_.pace <= 0) {
      std::int64_t named = 0;
      Error err = s_.file().Lookup(ctx_, [&](sqlite::Reader& r) {
        return sqlite::QueryRowByKey(ctx_, r, "select coalesce(sum(size), 0) from contents where names > 0")
            .Scan(named);
      });
      if (err) return err;
      place_ = Place{};
      place_.pace = ScrubPace(named);
    }
    while (out_.read < place_.pace) {
      std::int64_t id = 0, size = 0;
      std::string sha256;
      bool is_inline = false;
      Error err = s_.file().Lookup(ctx_, [&](sqlite::Reader& r) {
        return sqlite::QueryRowByKey(ctx_, r,
                                     "select id, size, sha256, inline from contents "
                                     "where id >= ?1 and names > 0 and damaged = 0 order by id limit 1",
                                     {place_.content})
            .Scan(id, size, sha256, is_inline);
      });
      if (Is(err, sqlite::ErrNoRows)) {
        place_ = Place{};  // the pass is over; the next slice sizes a new one
        return {};
      }
      if (err) return err;
      if (id != place_.content) place_.MoveTo(id);
      bool paused = false;
      if (Error e = ReadContent(id, size, sha256, is_inline, paused)) return e;
      if (paused) return {};
    }
    return {};
  }

  Error Save() {
    const sqlite::Arg state = place_.state ? sqlite::Arg(sqlite::Blob{*place_.state}) : sqlite::Arg(nullptr);
    return s_.file().UpdatePrepared(ctx_, [&](sqlite::Writer& w) -> Error {
      auto r = w.ExecContext(ctx_, "update scrub set content = ?1, offset = ?2, state = ?3, pace = ?4",
                             {place_.content, place_.offset, state, place_.pace});
      return r ? Error() : r.error();
    });
  }

 private:
  // Hashes the content from the place on, pausing (paused set, its state
  // saved) once the slice has read its pace.
  Error ReadContent(std::int64_t id, std::int64_t size, std::string_view sha256, bool is_inline, bool& paused) {
    std::optional<digest::SHA256> resumed;
    if (place_.offset != 0) resumed = ScrubResume(place_.state, place_.offset, size);
    if (!resumed) place_.MoveTo(id);  // nothing saved, or nothing that restores: from byte 0
    digest::SHA256 h = resumed ? std::move(*resumed) : digest::SHA256();
    while (place_.offset < size) {
      if (out_.read >= place_.pace) {
        place_.state = MarshalScrubState(h);
        paused = true;
        return {};
      }
      // Never past the pace: a slice reads its pace, not a buffer more.
      const std::int64_t want = std::min({size - place_.offset, static_cast<std::int64_t>(buf_.size()),
                                          place_.pace - out_.read});
      std::span<char> into = buf_.first(static_cast<std::size_t>(want));
      std::size_t n = 0;
      Error err;
      const Got got = is_inline ? ReadBody(id, into, n, err) : ReadFile(id, into, n, err);
      ++out_.reads;
      h.Write(std::string_view(into.data(), n));
      place_.offset += static_cast<std::int64_t>(n);
      out_.read += static_cast<std::int64_t>(n);
      if (got == Got::Missing) return Judge(id, "missing or shorter than its size");
      if (got == Got::Unreadable) return Judge(id, "unreadable", err);
      if (got == Got::Failed) return err;
    }
    if (h.Sum() != sha256) return Judge(id, "changed");
    place_.MoveTo(id + 1);
    return {};
  }

  // The wanted bytes of an inline content's body at the place's offset.
  Got ReadBody(std::int64_t id, std::span<char> into, std::size_t& n, Error& err) {
    bool found = false;
    err = s_.file().Lookup(ctx_, [&](sqlite::Reader& r) -> Error {
      auto rows = r.QueryContext(ctx_, "select bytes from bodies where id = ?1", {id});
      if (!rows) return rows.error();
      Error e;
      if (rows->Next()) {
        sqlite::RawBytes body;
        e = rows->Scan(body);
        const auto at = static_cast<std::size_t>(place_.offset);
        if (!e && body.data.size() >= at + into.size()) {
          std::memcpy(into.data(), body.data.data() + at, into.size());
          n = into.size();
          found = true;
        }
      } else {
        e = rows->Err();
      }
      return Join({e, rows->Close()});
    });
    if (err) return Got::Failed;
    return found ? Got::Bytes : Got::Missing;
  }

  // The wanted bytes of a content file at the place's offset: the file is
  // opened for this one read and closed at once.
  Got ReadFile(std::int64_t id, std::span<char> into, std::size_t& n, Error& err) {
    auto sub = s_.SubDir(id >> 12);
    auto f = sub ? (*sub)->OpenRead(Hex(id)) : Result<files::File>(Fail(sub.error()));
    if (!f) {
      if (Is(f.error(), files::ErrNotExist)) return Got::Missing;
      err = Errorf("blobs: scrub %s: %w", ObjectName(id), f.error());
      return Passing(f.error()) ? Got::Failed : Got::Unreadable;
    }
    Error read;
    while (n < into.size()) {
      const ssize_t k = ::pread(f->fd(), into.data() + n, into.size() - n, place_.offset + static_cast<off_t>(n));
      if (k < 0) {
        if (errno == EINTR) continue;
        read = files::PathError("read", f->name(), errno);
        break;
      }
      if (k == 0) break;
      n += static_cast<std::size_t>(k);
    }
    if (Error e = Join({read, f->Close()})) {
      err = Errorf("blobs: scrub %s: %w", ObjectName(id), e);
      return Passing(e) ? Got::Failed : Got::Unreadable;
    }
    return n < into.size() ? Got::Missing : Got::Bytes;
  }

  // Marks a content whose bytes are not what was stored and says which keys
  // name it (and, for a file that cannot be read, why).
  Error Judge(std::int64_t id, std::string_view what, const Error& why = {}) {
    place_.MoveTo(id + 1);
    std::int64_t changed = 0;
    Error err = s_.file().UpdatePrepared(ctx_, [&](sqlite::Writer& w) -> Error {
      auto r = w.ExecContext(ctx_, "update contents set damaged = 1 where id = ?1 and names > 0", {id});
      if (!r) return r.error();
      changed = r->rows_affected;
      return {};
    });
    if (err) return err;
    if (changed == 0) return {};  // no key names it any more
    ++out_.damaged;
    std::vector<std::string> keys;
    Error listed = s_.file().Lookup(ctx_, [&](sqlite::Reader& r) -> Error {
      auto rows = r.QueryContext(ctx_,
                                 "select b.name, o.path from objects as o join buckets as b on b.id = o.bucket "
                                 "where o.content = ?1 limit ?2",
                                 {id, kMaxKeys});
      if (!rows) return rows.error();
      return sqlite::EachRow(*rows, "the keys of a content", [&](sqlite::Rows& row) -> Error {
        std::string bucket, path;
        if (Error e = row.Scan(bucket, path)) return e;
        keys.push_back(bucket + "/" + path);
        return {};
      });
    });
    const std::string message = "a content's bytes are " + std::string(what);
    LogAttr keys_attr("keys", LogValue(std::make_shared<KeyList>(std::move(keys))));
    if (why) s_.log().Error(message, LogAttr("content", id), std::move(keys_attr), LogAttr("error", why));
    else s_.log().Error(message, LogAttr("content", id), std::move(keys_attr));
    return listed;
  }

  const Context& ctx_;
  State& s_;
  std::span<char> buf_;
  ScrubResult& out_;
  Place place_;
};

}  // namespace

std::int64_t ScrubPace(std::int64_t named) { return std::max(named / kScrubSlices, kScrubFloor); }

std::int64_t ScrubHold(std::int64_t capacity) {
  if (capacity <= 0) return kScrubBuffer;
  return std::clamp<std::int64_t>(capacity / 4, 1, kScrubBuffer);
}

std::string MarshalScrubState(const digest::SHA256& h) {
  const std::string own = h.Save();  // version, words, count, pending bytes
  std::string out;
  out.reserve(kScrubStateSize);
  out += kMarker;
  out.append(own, 1, 32);
  out.append(own, kOwnHead, std::string::npos);
  out.resize(kCountAt, '\0');
  out.append(own, 1 + 32, 8);
  return out;
}

Result<digest::SHA256> UnmarshalScrubState(std::string_view saved) {
  if (saved.size() != kScrubStateSize)
    return Fail(Errorf("%w: %d bytes, not %d", digest::ErrBadState, saved.size(), kScrubStateSize));
  if (saved.substr(0, kMarker.size()) != kMarker)
    return Fail(Errorf("%w: no marker sha\\x03", digest::ErrBadState));
  const std::uint64_t count = GetBE64(saved.substr(kCountAt));
  const std::size_t pending = count % digest::kBlockSize;
  const std::string_view block = saved.substr(kWords, digest::kBlockSize);
  if (block.find_first_not_of('\0', pending) != std::string_view::npos)
    return Fail(Errorf("%w: bytes past the %d pending ones", digest::ErrBadState, pending));
  std::string own;
  own.reserve(kOwnHead + pending);
  own += '\x01';
  own.append(saved.substr(kMarker.size(), 32));
  PutBE64(own, count);
  own.append(block.substr(0, pending));
  return digest::SHA256::Restore(own);
}

std::optional<digest::SHA256> ScrubResume(const std::optional<std::string>& state, std::int64_t offset,
                                         std::int64_t size) {
  if (!state || offset <= 0 || offset > size) return std::nullopt;
  auto h = UnmarshalScrubState(*state);
  // A state of another count would hash bytes twice or skip some, and judge
  // a sound content changed.
  if (!h || h->Size() != static_cast<std::uint64_t>(offset)) return std::nullopt;
  return std::move(*h);
}

ScrubResult Scrub(const Context& ctx, State& s) {
  ScrubResult out;
  const std::int64_t hold = ScrubHold(s.life->runtime().MemoryCapacity());
  auto reserved = s.life->runtime().ReserveNow(hold);
  if (!reserved) return out;  // the budget cannot spare it now: the next pass tries again
  out.hold = hold;
  auto buf = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(hold));
  Slice slice(ctx, s, std::span<char>(buf.get(), static_cast<std::size_t>(hold)), out);
  if ((out.err = slice.Load())) return out;
  if ((out.err = slice.Run())) return out;
  out.err = slice.Save();
  return out;
}

}  // namespace quernhold::blobs::detail
