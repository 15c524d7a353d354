#include "quernhold/server/wire/frame_reader.h"

#include <algorithm>
#include <cstring>

#include "quernhold/base/format.h"

namespace quernhold::server::wire {
namespace {

// A stream that keeps returning nothing without an error is broken; give up
// after this many tries rather than spin.
constexpr int kMaxEmptyReads = 100;
// A body at least this long is read straight into its place, with the next
// header behind it into the buffer, rather than through the buffer and
// copied out: from then on a stream of such frames takes one read a frame
// and no copy.
constexpr std::size_t kReadInPlace = kReadBuffer / 2;

const quernhold::Error& ErrHeaderBeforeBody() {
  static const quernhold::Error err = quernhold::Error::New("wire: a header read before the last frame's body");
  return err;
}

const quernhold::Error& ErrNoProgress() {
  static const quernhold::Error err = quernhold::Error::New("multiple Read calls return no data or error");
  return err;
}

}  // namespace

Reader::Reader(quernhold::Reader& stream, std::uint32_t maxBody)
    : r_(&stream), buf_(new char[kReadBuffer]), maxBody_(maxBody) {}

quernhold::Error Reader::Fill() {
  pos_ = end_ = 0;
  for (int i = 0; i < kMaxEmptyReads; i++) {
    Result<std::size_t> n = r_->Read({buf_.get(), kReadBuffer});
    if (!n) return n.error();
    if (*n > 0) {
      end_ = std::min(*n, kReadBuffer);
      return {};
    }
  }
  return ErrNoProgress();
}

std::size_t Reader::Wanted() const noexcept {
  if (pending_ != 0) return pending_;
  if (Buffered() < kHeaderSize) return kHeaderSize;
  const std::uint32_t length = ParseHeader({buf_.get() + pos_, kHeaderSize}).Length;
  return kHeaderSize + std::size_t{length};
}

Result<std::size_t> Reader::ReadMore(quernhold::Reader& from) {
  if (pos_ != 0) {
    // Move the start of the next frame to the front, so that a frame that
    // fits the buffer always finds room behind it.
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (end_ == kReadBuffer) return std::size_t{0};
  Result<std::size_t> n = from.Read({buf_.get() + end_, kReadBuffer - end_});
  if (!n) return Fail(n.error());
  end_ += std::min(*n, kReadBuffer - end_);
  return *n;
}

quernhold::Error Reader::ReadFull(char* dst, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    if (pos_ < end_) {
      const std::size_t take = std::min(n - got, end_ - pos_);
      std::memcpy(dst + got, buf_.get() + pos_, take);
      pos_ += take;
      got += take;
      continue;
    }
    quernhold::Error err;
    if (n >= kReadInPlace) {
      // A long run goes straight into its destination, skipping the copy;
      // the next frame's header, when it is there already, comes with it.
      pos_ = end_ = 0;
      Result<std::size_t> r = r_->ReadParts({dst + got, n - got}, {buf_.get(), kHeaderSize});
      if (!r) {
        err = r.error();
      } else if (*r == 0) {
        err = Fill();  // rare: let Fill() decide between retrying and giving up
      } else {
        const std::size_t into = std::min(*r, n - got);
        got += into;
        end_ = std::min(*r - into, kHeaderSize);
      }
    } else {
      err = Fill();
    }
    if (err) {
      if (Is(err, ErrEOF)) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
      return err;
    }
  }
  return {};
}

Result<Header> Reader::Header() {
  if (pending_ != 0) return Fail(ErrHeaderBeforeBody());
  if (quernhold::Error err = ReadFull(header_, kHeaderSize)) return Fail(err);
  const wire::Header h = ParseHeader({header_, kHeaderSize});
  if (quernhold::Error err = h.Check()) return Fail(err);
  if (h.Length > maxBody_)
    return Fail(Errorf("%w: a %s of %d bytes, %d agreed", ErrProtocol, String(h.Kind), h.Length, maxBody_));
  pending_ = h.Length;
  return h;
}

quernhold::Error Reader::ReadBody(std::string& out, std::size_t n, bool reuse) {
  if (reuse || n <= kReadBuffer) {
    // Storage already there, or a body small enough to take at once.
    if (!reuse) {
      std::string fresh;
      fresh.reserve(n);
      out.swap(fresh);
    }
    quernhold::Error err;
    out.resize_and_overwrite(n, [&](char* p, std::size_t size) {
      err = ReadFull(p, size);
      return err ? std::size_t{0} : size;
    });
    return err;
  }
  // A large body in a buffer too small: grow it only as the bytes arrive.
  std::string fresh;
  std::size_t have = 0;
  while (have < n) {
    const std::size_t next = std::min(n, std::max(kReadBuffer, 2 * have));
    fresh.resize(next);
    if (quernhold::Error err = ReadFull(fresh.data() + have, next - have)) {
      out.clear();
      return Is(err, ErrEOF) ? ErrUnexpectedEOF : err;
    }
    have = next;
  }
  out.swap(fresh);
  return {};
}

Result<std::string_view> Reader::Body(std::string& buf) {
  const std::size_t n = pending_;
  pending_ = 0;  // before reading, so that a failed read leaves nothing stale
  if (n == 0) {
    buf.clear();
    return std::string_view(buf);
  }
  if (quernhold::Error err = ReadBody(buf, n, buf.capacity() >= n)) {
    buf.clear();
    return Fail(Is(err, ErrEOF) ? ErrUnexpectedEOF : err);
  }
  return std::string_view(buf);
}

}  // namespace quernhold::server::wire
