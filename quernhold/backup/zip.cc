/*
 * Writes and reads ZIP archives whose entries are either stored or raw-Deflate compressed, using
 * little-endian fields throughout. ZipWriter streams each entry as a local header with zero sizes
 * and the descriptor flag, then the data, then a data descriptor. Close then writes the central
 * directory and end records, switching to ZIP64 forms when a count, size or offset reaches its
 * field's limit. ZipReader::Open finds the end record in the tail and follows a ZIP64 locator when
 * fields are saturated. It loads the whole central directory after bounds checks and rejects
 * duplicate names and overlapping entries. OpenEntry compares the local header with the central
 * record and returns an EntryReader that checks byte count and CRC-32 when the data ends.
 */
#include "quernhold/backup/zip.h"

#include <isa-l/crc.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "quernhold/backup/parallel_deflate.h"
#include "quernhold/base/format.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/base/utf8.h"
#include "quernhold/base/vector_state.h"

namespace quernhold::backup {
namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kLocator64Sig = 0x07064b50;
constexpr std::uint32_t kDescriptorSig = 0x08074b50;

constexpr std::size_t kLocalLen = 30;
constexpr std::size_t kCentralLen = 46;
constexpr std::size_t kEndLen = 22;
constexpr std::size_t kEnd64Len = 56;
constexpr std::size_t kLocator64Len = 20;

constexpr std::uint16_t kFlagDescriptor = 0x8;
constexpr std::uint16_t kFlagUTF8 = 0x800;
constexpr std::uint16_t kVersion20 = 20;
constexpr std::uint16_t kVersion45 = 45;
constexpr std::uint32_t kMax32 = 0xffffffff;
constexpr std::uint16_t kMax16 = 0xffff;
constexpr std::uint16_t kZip64ExtraID = 0x0001;

// The largest central directory the reader accepts: far beyond any backup's
// few files, small enough to hold in memory.
constexpr std::uint64_t kMaxDirectory = 64u << 20;
// Size of the compressed-input buffer each EntryReader feeds to inflate.
constexpr std::size_t kChunk = 64 << 10;

// The Put helpers append the low byte first, the order every ZIP field uses.
void Put16(std::string& b, std::uint16_t v) {
  b += static_cast<char>(v & 0xff);
  b += static_cast<char>(v >> 8);
}
void Put32(std::string& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
}
void Put64(std::string& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Bytes are read as unsigned char so values of 0x80 and above are not sign-extended into the
// higher bits.
std::uint16_t Get16(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(u[0] | (u[1] << 8));
}
std::uint32_t Get32(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(u[0]) | (static_cast<std::uint32_t>(u[1]) << 8) |
         (static_cast<std::uint32_t>(u[2]) << 16) | (static_cast<std::uint32_t>(u[3]) << 24);
}
std::uint64_t Get64(const char* p) { return Get32(p) | (static_cast<std::uint64_t>(Get32(p + 4)) << 32); }

// Whether the name gets the UTF-8 flag: it is valid UTF-8 and holds a
// character that the common legacy encodings read differently from ASCII (a
// control character, a backslash, "~" and above).
bool NeedsUTF8(std::string_view s) {
  bool require = false;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    i += static_cast<std::size_t>(d.size);
    // Flagged characters are those below 0x20, 0x5c (backslash) and 0x7e ("~") and above. Every
    // non-ASCII rune falls in the last group; for example "é" (0xE9) sets require.
    if (d.rune < 0x20 || d.rune > 0x7d || d.rune == 0x5c) {
      // A one-byte decode error means the name is not valid UTF-8, so no flag is set even if
      // earlier characters wanted it. For example, "é\xff" returns false.
      if (d.rune == kRuneError && d.size == 1) return false;
      require = true;
    }
  }
  return require;
}

// Wrapping ErrFormat lets callers test any malformed-archive error with Is(err, ErrFormat).
Error Formatf(std::string_view what) { return Errorf("%w: %s", ErrFormat, what); }

// Reads exactly buf.size() bytes at off; a short source is ErrFormat.
Error ReadExact(ReaderAt& src, std::span<char> buf, std::int64_t off) {
  auto n = src.ReadAt(buf, off);
  if (!n) {
    if (Is(n.error(), ErrEOF)) return Formatf("unexpected end of archive");
    return n.error();
  }
  // A short count without an error is treated like an early end.
  if (*n != buf.size()) return Formatf("unexpected end of archive");
  return {};
}

}  // namespace

// ISA-L's CRC-32 is zlib's, several times faster (carry-less multiplies).
// It leaves the upper vector halves in use, which would slow the SSE code
// after it on the thread (SHA-256 among it).
std::uint32_t Crc32(std::uint32_t crc, std::string_view data) noexcept {
  crc = crc32_gzip_refl(crc, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  ClearUpperVectorHalves();
  return crc;
}

// ---------------------------------------------------------------------------
// Sources

// ---------------------------------------------------------------------------
// Writing

struct ZipWriter::Entry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  // Exactly kMax32 already counts, because 0xffffffff in a 32-bit field means the real value is in
  // the ZIP64 extra field.
  bool Zip64() const { return compressed >= kMax32 || size >= kMax32; }
};

ZipWriter::ZipWriter(Writer& out, unsigned threads) : out_(out), threads_(threads) {}
ZipWriter::~ZipWriter() = default;

// Empty writes are skipped. The first failure is kept in err_, and every later Create, Write and
// Close returns it. offset_ counts bytes emitted so far and supplies each entry's offset and the
// directory's start.
Error ZipWriter::Emit(std::string_view data) {
  if (data.empty()) return {};
  if (Error err = out_.Write(data)) {
    err_ = err;
    return err;
  }
  offset_ += data.size();
  return {};
}

Error ZipWriter::Create(std::string_view name, Method method) {
  if (err_) return err_;
  if (closed_) return err_ = Error::New("zip: write to closed writer");
  // An entry still open is finished first, so entries are written back to back, each ending with
  // its descriptor.
  if (open_)
    if (Error err = FinishEntry()) return err;
  // The name length must fit the 16-bit field in both headers.
  if (name.size() > kMax16) return err_ = Error::New("zip: FileHeader.Name too long");
  if (method != Method::Store && method != Method::Deflate) return err_ = ErrAlgorithm;

  Entry e;
  e.name = std::string(name);
  // The descriptor flag is always set because CRC and sizes are only known after the data.
  e.flags = kFlagDescriptor | (NeedsUTF8(name) ? kFlagUTF8 : 0);
  e.method = static_cast<std::uint16_t>(method);
  e.offset = offset_;

  if (method == Method::Deflate) {
    // The compressor is created on the first Deflate entry, so archives with only stored entries
    // never create one. Later entries reuse it, with Begin resetting its stream.
    if (!deflater_) deflater_ = std::make_unique<ParallelDeflate>(threads_);
    deflater_->Begin();
  }

  // The local header: sizes and CRC-32 follow the data in a descriptor, and
  // no modification time is recorded.
  std::string h;
  h.reserve(kLocalLen + name.size());
  Put32(h, kLocalSig);
  Put16(h, kVersion20);
  Put16(h, e.flags);
  Put16(h, e.method);
  Put16(h, 0);  // time
  Put16(h, 0);  // date
  Put32(h, 0);  // CRC-32, in the descriptor
  Put32(h, 0);  // compressed size, in the descriptor
  Put32(h, 0);  // uncompressed size, in the descriptor
  Put16(h, static_cast<std::uint16_t>(name.size()));
  Put16(h, 0);  // extra
  h += name;
  // The entry is recorded before its header is emitted. If the emit fails, err_ blocks any further
  // use of the writer.
  entries_.push_back(std::move(e));
  open_ = true;
  return Emit(h);
}

Error ZipWriter::Write(std::string_view data) {
  if (err_) return err_;
  if (!open_) return err_ = Error::New("zip: write without an entry");
  Entry& e = entries_.back();
  // For a stored entry, the CRC-32 and both sizes grow with each write.
  if (e.method == static_cast<std::uint16_t>(Method::Store)) {
    e.crc = Crc32(e.crc, data);
    e.size += data.size();
    e.compressed += data.size();
    return Emit(data);
  }
  // Compressed bytes reach Emit as soon as the compressor has them. The entry's sizes and CRC are
  // taken from the compressor in FinishEntry.
  if (Error err = deflater_->Write(data, [&](std::string_view out) { return Emit(out); })) return err_ = err;
  return {};
}

Error ZipWriter::FinishEntry() {
  // open_ is cleared before anything can fail, so a failing finish leaves no open entry behind.
  open_ = false;
  Entry& e = entries_.back();
  if (e.method == static_cast<std::uint16_t>(Method::Deflate)) {
    if (Error err = deflater_->Finish([&](std::string_view out) { return Emit(out); })) return err_ = err;
    e.crc = deflater_->crc32();
    e.size = deflater_->size_in();
    e.compressed = deflater_->size_out();
  }
  std::string dd;
  Put32(dd, kDescriptorSig);
  Put32(dd, e.crc);
  // A ZIP64 entry gets 8-byte sizes, making a 24-byte descriptor; otherwise it is 16 bytes. The
  // reader only reads the signature and CRC from it.
  if (e.Zip64()) {
    Put64(dd, e.compressed);
    Put64(dd, e.size);
  } else {
    Put32(dd, static_cast<std::uint32_t>(e.compressed));
    Put32(dd, static_cast<std::uint32_t>(e.size));
  }
  return Emit(dd);
}

Error ZipWriter::Close() {
  if (err_) return err_;
  if (closed_) return Error::New("zip: writer closed twice");
  if (open_)
    if (Error err = FinishEntry()) return err;
  closed_ = true;
  // The compressor is released once the last entry is finished.
  deflater_.reset();

  const std::uint64_t start = offset_;
  std::string b;
  for (const Entry& e : entries_) {
    b.clear();
    // An offset at or past 4 GiB also forces ZIP64. All three 32-bit fields are then saturated,
    // and the extra field carries all three.
    const bool zip64 = e.Zip64() || e.offset >= kMax32;
    Put32(b, kCentralSig);
    Put16(b, zip64 ? kVersion45 : kVersion20);  // made by (FAT host)
    Put16(b, zip64 ? kVersion45 : kVersion20);  // needed
    Put16(b, e.flags);
    Put16(b, e.method);
    Put16(b, 0);
    Put16(b, 0);
    Put32(b, e.crc);
    Put32(b, zip64 ? kMax32 : static_cast<std::uint32_t>(e.compressed));
    Put32(b, zip64 ? kMax32 : static_cast<std::uint32_t>(e.size));
    Put16(b, static_cast<std::uint16_t>(e.name.size()));
    // 28 is the extra field's 4-byte id and length plus three 8-byte values: size, compressed,
    // offset. The reader takes them in that order.
    Put16(b, zip64 ? 28 : 0);  // extra
    Put16(b, 0);               // comment
    Put16(b, 0);               // disk
    Put16(b, 0);               // internal attributes
    Put32(b, 0);               // external attributes
    Put32(b, zip64 ? kMax32 : static_cast<std::uint32_t>(e.offset));
    b += e.name;
    if (zip64) {
      Put16(b, kZip64ExtraID);
      Put16(b, 24);
      Put64(b, e.size);
      Put64(b, e.compressed);
      Put64(b, e.offset);
    }
    if (Error err = Emit(b)) return err;
  }
  const std::uint64_t end = offset_;
  const std::uint64_t records = entries_.size(), dir_size = end - start;

  b.clear();
  // The ZIP64 end record and locator are written when any classic end field would overflow. The
  // record's length field is 56 - 12 = 44, which excludes the signature and the length field
  // itself.
  if (records >= kMax16 || dir_size >= kMax32 || start >= kMax32) {
    Put32(b, kEnd64Sig);
    Put64(b, kEnd64Len - 12);
    Put16(b, kVersion45);
    Put16(b, kVersion45);
    Put32(b, 0);
    Put32(b, 0);
    Put64(b, records);
    Put64(b, records);
    Put64(b, dir_size);
    Put64(b, start);
    Put32(b, kLocator64Sig);
    Put32(b, 0);
    // The ZIP64 record starts right where the directory ends, so its offset is end. The disk count
    // that follows is 1.
    Put64(b, end);
    Put32(b, 1);
  }
  Put32(b, kEndSig);
  Put16(b, 0);
  Put16(b, 0);
  // Classic fields are clamped, so a value that does not fit reads as 0xffff or 0xffffffff. That
  // tells readers to consult the ZIP64 record.
  Put16(b, static_cast<std::uint16_t>(std::min<std::uint64_t>(records, kMax16)));
  Put16(b, static_cast<std::uint16_t>(std::min<std::uint64_t>(records, kMax16)));
  Put32(b, static_cast<std::uint32_t>(std::min<std::uint64_t>(dir_size, kMax32)));
  Put32(b, static_cast<std::uint32_t>(std::min<std::uint64_t>(start, kMax32)));
  Put16(b, 0);  // comment
  entries_.clear();
  return Emit(b);
}

// ---------------------------------------------------------------------------
// Reading

Result<ZipReader> ZipReader::Open(ReaderAt& src, std::int64_t size) {
  // Every archive must at least hold the 22-byte end record.
  if (size < static_cast<std::int64_t>(kEndLen)) return Fail(Formatf("archive too short"));
  ZipReader r(src, size);

  // The end record: the last signature whose comment fits the tail.
  const std::uint64_t usize = static_cast<std::uint64_t>(size);
  // The tail covers the longest possible end record: 22 bytes plus a comment of up to 65535 bytes.
  const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(usize, kEndLen + kMax16));
  const std::uint64_t tail_at = usize - tail_len;
  std::string tail(tail_len, '\0');
  if (Error err = ReadExact(src, tail, static_cast<std::int64_t>(tail_at))) return Fail(err);
  // The scan runs from tail_len - 22 down to 0, so the last signature wins. A signature is skipped
  // when its comment length would run past the tail. With a 100-byte tail, the first position
  // tried is 78.
  std::size_t p = tail_len - kEndLen + 1;
  bool found = false;
  while (p-- > 0) {
    if (Get32(&tail[p]) == kEndSig && p + kEndLen + Get16(&tail[p + 20]) <= tail_len) {
      found = true;
      break;
    }
  }
  if (!found) return Fail(Formatf("no end of central directory"));
  const char* end = &tail[p];
  std::uint64_t end_at = tail_at + p;
  std::uint64_t records = Get16(end + 10);
  std::uint64_t dir_size = Get32(end + 12);
  std::uint64_t dir_offset = Get32(end + 16);
  std::uint64_t dir_limit = end_at;  // the directory lies before the end records

  // If any field is saturated, the ZIP64 record is looked for. Without a locator, the saturated
  // values are kept and the bounds checks below decide.
  if (records == kMax16 || dir_size == kMax32 || dir_offset == kMax32) {
    if (end_at >= kLocator64Len) {
      char loc[kLocator64Len];
      if (Error err = ReadExact(src, loc, static_cast<std::int64_t>(end_at - kLocator64Len))) return Fail(err);
      if (Get32(loc) == kLocator64Sig) {
        const std::uint64_t at = Get64(loc + 8);
        // The ZIP64 record must fit wholly before the locator.
        if (at > end_at - kLocator64Len || end_at - kLocator64Len - at < kEnd64Len)
          return Fail(Formatf("ZIP64 end record out of bounds"));
        char e64[kEnd64Len];
        if (Error err = ReadExact(src, e64, static_cast<std::int64_t>(at))) return Fail(err);
        if (Get32(e64) != kEnd64Sig) return Fail(Formatf("bad ZIP64 end record"));
        records = Get64(e64 + 32);
        dir_size = Get64(e64 + 40);
        dir_offset = Get64(e64 + 48);
        // The directory must then end before the ZIP64 record, not merely before the classic one.
        dir_limit = at;
      }
    }
  }
  // This is the form of offset + size <= limit that cannot wrap.
  if (dir_offset > dir_limit || dir_size > dir_limit - dir_offset)
    return Fail(Formatf("central directory out of bounds"));
  if (dir_size > kMaxDirectory) return Fail(Formatf("central directory too large"));
  // Each record takes at least 46 bytes, so the count is bounded before reserve. A 64 MiB
  // directory allows at most 1458888 records.
  if (records > dir_size / kCentralLen) return Fail(Formatf("too many entries for the central directory"));
  r.dir_start_ = dir_offset;

  std::string dir(static_cast<std::size_t>(dir_size), '\0');
  if (Error err = ReadExact(src, dir, static_cast<std::int64_t>(dir_offset))) return Fail(err);
  r.entries_.reserve(static_cast<std::size_t>(records));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < records; ++i) {
    // at never exceeds dir.size(), so the subtraction cannot wrap.
    if (dir.size() - at < kCentralLen) return Fail(Formatf("truncated central directory"));
    const char* h = dir.data() + at;
    if (Get32(h) != kCentralSig) return Fail(Formatf("bad central directory header"));
    ZipEntry e;
    e.flags = Get16(h + 8);
    e.method = Get16(h + 10);
    e.crc32 = Get32(h + 16);
    e.compressed = Get32(h + 20);
    e.size = Get32(h + 24);
    const std::size_t name_len = Get16(h + 28), extra_len = Get16(h + 30), comment_len = Get16(h + 32);
    e.offset = Get32(h + 42);
    at += kCentralLen;
    if (dir.size() - at < name_len + extra_len + comment_len) return Fail(Formatf("truncated central directory"));
    e.name.assign(dir.data() + at, name_len);
    std::string_view extra(dir.data() + at + name_len, extra_len);
    at += name_len + extra_len + comment_len;

    // Only saturated fields are read from the ZIP64 extra, in the order size, compressed, offset.
    // A saturated field with no bytes left for it is an error.
    const bool need_size = e.size == kMax32, need_comp = e.compressed == kMax32, need_off = e.offset == kMax32;
    // Fewer than 4 trailing bytes cannot hold a field header and are ignored. Fields with other
    // ids are skipped.
    while (extra.size() >= 4) {
      const std::uint16_t id = Get16(extra.data()), len = Get16(extra.data() + 2);
      extra.remove_prefix(4);
      if (len > extra.size()) return Fail(Formatf("bad extra field"));
      std::string_view field = extra.substr(0, len);
      extra.remove_prefix(len);
      if (id != kZip64ExtraID) continue;
      auto take = [&](std::uint64_t& v) {
        if (field.size() < 8) return false;
        v = Get64(field.data());
        field.remove_prefix(8);
        return true;
      };
      if ((need_size && !take(e.size)) || (need_comp && !take(e.compressed)) || (need_off && !take(e.offset)))
        return Fail(Formatf("bad ZIP64 extra field"));
    }
    std::string key = e.name;
    // The map stores an index into entries_, so the lookup does not depend on where the vector's
    // elements live.
    if (!r.by_name_.emplace(std::move(key), r.entries_.size()).second)
      return Fail(Errorf("%w: duplicate entry %q", ErrFormat, e.name));
    r.entries_.push_back(std::move(e));
  }

  // Entries lie one after another: each local header, its name and its data
  // end before the next one starts.
  std::vector<const ZipEntry*> by_offset;
  by_offset.reserve(r.entries_.size());
  for (const ZipEntry& e : r.entries_) by_offset.push_back(&e);
  std::sort(by_offset.begin(), by_offset.end(), [](const ZipEntry* a, const ZipEntry* b) { return a->offset < b->offset; });
  r.starts_.reserve(by_offset.size());
  for (std::size_t i = 0; i < by_offset.size(); ++i) {
    const ZipEntry& e = *by_offset[i];
    if (i + 1 < by_offset.size()) {
      const ZipEntry& next = *by_offset[i + 1];
      // The gap to the next entry must hold a local header, the central record's name and the
      // compressed data. For offsets 0 and 100 with a 10-byte name, at most 60 compressed bytes
      // fit. Equal offsets give a gap of 0 and fail. The local extra field and descriptor are
      // checked later, in OpenEntry.
      const std::uint64_t room = next.offset - e.offset;
      if (room < kLocalLen + e.name.size() || e.compressed > room - kLocalLen - e.name.size())
        return Fail(Errorf("%w: entries overlap: %q and %q", ErrFormat, e.name, next.name));
    }
    // Pushed in offset order, so starts_ stays sorted for EntryLimit's binary search.
    r.starts_.push_back(e.offset);
  }
  return r;
}

// An entry is bounded by the next start strictly after it, or by the directory start if that is
// nearer or there is none. With starts {0, 500, 900} and the directory at 1200, offset 500 gets
// 900 and offset 900 gets 1200.
std::uint64_t ZipReader::EntryLimit(std::uint64_t offset) const noexcept {
  auto next = std::upper_bound(starts_.begin(), starts_.end(), offset);
  return next == starts_.end() ? dir_start_ : std::min(*next, dir_start_);
}

const ZipEntry* ZipReader::Find(std::string_view name) const noexcept {
  auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? nullptr : &entries_[it->second];
}

namespace {

// Reads one entry's bytes, inflating when needed, and checks their count and
// CRC-32 at the end.
class EntryReader final : public Reader {
 public:
  // pos_ is the next archive offset to read. in_left_ counts compressed bytes not yet read from
  // the archive.
  EntryReader(ReaderAt& src, const ZipEntry& e, std::uint64_t data_at, std::optional<std::uint32_t> descriptor_crc)
      : src_(src), e_(e), pos_(data_at), in_left_(e.compressed), descriptor_crc_(descriptor_crc) {}
  ~EntryReader() override {
    // inflateEnd is called only when inflateInit2 succeeded in Init.
    if (live_) inflateEnd(&z_);
  }

  Error Init() {
    if (e_.method == static_cast<std::uint16_t>(Method::Store)) return {};
    // Window bits of -15 select raw Deflate with no zlib header or trailer.
    if (inflateInit2(&z_, -15) != Z_OK) return Error::New("zip: inflate set-up failed");
    live_ = true;
    in_.resize(kChunk);
    return {};
  }

  Result<std::size_t> Read(std::span<char> buf) override {
    // Errors are sticky, ErrEOF included, so reads after the end or a failure keep returning the
    // same error.
    if (err_) return Fail(err_);
    // An empty buffer returns 0 without touching state, so it is never mistaken for the end.
    if (buf.empty()) return std::size_t{0};
    auto r = e_.method == static_cast<std::uint16_t>(Method::Store) ? ReadStored(buf) : ReadDeflated(buf);
    if (!r) err_ = r.error();
    return r;
  }

 private:
  Result<std::size_t> ReadStored(std::span<char> buf) {
    // The data is used up, so Finish decides between ErrEOF and a format or checksum error.
    if (in_left_ == 0) return Fail(Finish());
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), in_left_));
    if (Error err = ReadExact(src_, buf.first(want), static_cast<std::int64_t>(pos_))) return Fail(err);
    pos_ += want;
    in_left_ -= want;
    return Count(buf.data(), want);
  }

  Result<std::size_t> ReadDeflated(std::span<char> buf) {
    while (true) {
      if (ended_) return Fail(Finish());
      // Input is refilled only once inflate has used all of the previous buffer.
      if (z_.avail_in == 0 && in_left_ > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(in_.size(), in_left_));
        if (Error err = ReadExact(src_, std::span<char>(in_.data(), want), static_cast<std::int64_t>(pos_)))
          return Fail(err);
        pos_ += want;
        in_left_ -= want;
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(want);
      }
      // The output room is capped at 1 GiB so it fits zlib's uInt.
      const std::size_t room = std::min<std::size_t>(buf.size(), 1u << 30);
      z_.next_out = reinterpret_cast<Bytef*>(buf.data());
      z_.avail_out = static_cast<uInt>(room);
      const uInt had_in = z_.avail_in;
      int rc = inflate(&z_, Z_NO_FLUSH);
      const std::size_t n = room - z_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
        return Fail(Formatf("invalid deflate data"));
      } else if (n == 0 && z_.avail_in == had_in && in_left_ == 0) {
        // No progress and no input left: the stream is cut short.
        return Fail(Formatf("deflate data cut short"));
      }
      // A call that used input without producing output, such as across block headers, loops
      // again. After the stream ends with no output, the next loop returns Finish.
      if (n > 0) return Count(buf.data(), n);
    }
  }

  Result<std::size_t> Count(const char* data, std::size_t n) {
    crc_ = Crc32(crc_, std::string_view(data, n));
    produced_ += n;
    // Too many bytes are caught as soon as they appear, before any more output is handed out.
    if (produced_ > e_.size) return Fail(Errorf("%w: %s holds more than its %d bytes", ErrFormat, e_.name, e_.size));
    return n;
  }

  // What the end of the data means: ErrEOF when all is well.
  Error Finish() {
    // The size is checked before either CRC. The descriptor's CRC must agree with the central
    // record, and the computed CRC must agree with both.
    if (produced_ != e_.size) return Errorf("%w: %s holds fewer than its %d bytes", ErrFormat, e_.name, e_.size);
    if (descriptor_crc_ && *descriptor_crc_ != e_.crc32) return ErrChecksum;
    if (crc_ != e_.crc32) return ErrChecksum;
    return ErrEOF;
  }

  ReaderAt& src_;
  ZipEntry e_;
  std::uint64_t pos_;
  std::uint64_t in_left_;
  std::optional<std::uint32_t> descriptor_crc_;
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  z_stream z_{};
  bool live_ = false;
  bool ended_ = false;
  std::string in_;
  Error err_;
};

}  // namespace

Result<std::unique_ptr<Reader>> ZipReader::OpenEntry(std::string_view name) const {
  const ZipEntry* e = Find(name);
  // A missing name wraps ErrNotExist, so callers can test it like a missing file.
  if (!e) return Fail(Errorf("open %s: %w", name, internal::files::ErrNotExist));
  return OpenEntry(*e);
}

Result<std::unique_ptr<Reader>> ZipReader::OpenEntry(const ZipEntry& e) const {
  if (e.method != static_cast<std::uint16_t>(Method::Store) && e.method != static_cast<std::uint16_t>(Method::Deflate))
    return Fail(ErrAlgorithm);
  // The local header must lie wholly before the central directory.
  if (e.offset > dir_start_ || dir_start_ - e.offset < kLocalLen) return Fail(Formatf("entry header out of bounds"));
  char h[kLocalLen];
  if (Error err = ReadExact(*src_, h, static_cast<std::int64_t>(e.offset))) return Fail(err);
  if (Get32(h) != kLocalSig) return Fail(Formatf("bad local header"));
  const std::uint64_t limit = EntryLimit(e.offset);
  const std::size_t name_len = Get16(h + 26);
  // The data position uses the local header's own name and extra lengths, which may differ from
  // the central record's.
  const std::uint64_t data_at = e.offset + kLocalLen + name_len + Get16(h + 28);
  // The data must end by the next entry's start or the directory, using the form that cannot wrap.
  if (data_at > limit || e.compressed > limit - data_at) return Fail(Formatf("entry data out of bounds"));
  std::string local_name(name_len, '\0');
  if (name_len > 0)
    if (Error err = ReadExact(*src_, local_name, static_cast<std::int64_t>(e.offset + kLocalLen))) return Fail(err);
  if (local_name != e.name)
    return Fail(Errorf("%w: local header names %q, not %q", ErrFormat, local_name, e.name));
  // A stored entry's two sizes must agree, because EntryReader counts output against the size and
  // reads the compressed count.
  if (e.method == static_cast<std::uint16_t>(Method::Store) && e.compressed != e.size)
    return Fail(Formatf("stored entry with two sizes"));

  std::optional<std::uint32_t> descriptor_crc;
  if (e.flags & kFlagDescriptor) {
    const std::uint64_t at = data_at + e.compressed;
    char d[8];
    // Up to 8 bytes are read, but never past the entry's limit. The descriptor signature is
    // optional: with it, the CRC is at byte 4; without it, the CRC is at byte 0.
    const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof d, limit - at));
    if (have < 4) return Fail(Formatf("missing data descriptor"));
    if (Error err = ReadExact(*src_, std::span<char>(d, have), static_cast<std::int64_t>(at))) return Fail(err);
    if (Get32(d) == kDescriptorSig) {
      if (have < 8) return Fail(Formatf("missing data descriptor"));
      descriptor_crc = Get32(d + 4);
    } else {
      descriptor_crc = Get32(d);
    }
  }
  auto r = std::make_unique<EntryReader>(*src_, e, data_at, descriptor_crc);
  // Init sets up inflate for Deflate entries and does nothing for stored ones.
  if (Error err = r->Init()) return Fail(err);
  return std::unique_ptr<Reader>(std::move(r));
}

}  // namespace quernhold::backup
