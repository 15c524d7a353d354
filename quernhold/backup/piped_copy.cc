#include "quernhold/backup/piped_copy.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>

#include "quernhold/internal/digest/digest.h"
#include "quernhold/internal/files/files.h"

namespace quernhold::backup {
namespace {

// The ring: the reader fills slot produced % kSlots once both the hasher and
// the writer are done with it; each of those follows the reader in order.
struct Ring {
  std::mutex mu;
  std::condition_variable moved;  // any count moved, or the copy ended
  std::array<std::string, PipedCopy::kSlots> buf;
  std::array<std::size_t, PipedCopy::kSlots> len{};
  std::uint64_t produced = 0, hashed = 0, written = 0;  // guarded by mu
  bool end = false;    // no more will be produced; guarded by mu
  bool abort = false;  // the writer failed: everyone stops; guarded by mu

  // Runs use on every produced slot in order, advancing count after each;
  // stops at the end, at an abort, or when use fails (then aborting).
  template <typename Use>
  void Follow(std::uint64_t& count, Use use) {
    for (;;) {
      std::size_t slot;
      {
        std::unique_lock lock(mu);
        moved.wait(lock, [&] { return abort || count < produced || end; });
        if (abort || count == produced) return;
        slot = static_cast<std::size_t>(count % PipedCopy::kSlots);
      }
      const bool ok = use(std::string_view(buf[slot].data(), len[slot]));
      {
        std::lock_guard lock(mu);
        if (ok) {
          ++count;
        } else {
          abort = true;
        }
      }
      moved.notify_all();
      if (!ok) return;
    }
  }
};

}  // namespace

PipedCopy CopyHashed(Reader& in, int fd, std::string_view name, std::uint64_t limit) {
  PipedCopy r;
  Ring ring;
  for (auto& b : ring.buf) b.resize(PipedCopy::kBuffer);
  internal::digest::SHA256 sha;

  std::thread hasher([&] {
    ring.Follow(ring.hashed, [&](std::string_view chunk) {
      sha.Write(chunk);
      return true;
    });
  });
  std::thread writer([&] {
    ring.Follow(ring.written, [&](std::string_view chunk) {
      r.write_err = internal::files::WriteAll(fd, chunk, name);
      return !r.write_err;
    });
  });

  std::uint64_t total = 0;
  for (;;) {
    std::size_t slot;
    {
      std::unique_lock lock(ring.mu);
      ring.moved.wait(lock, [&] {
        return ring.abort || ring.produced - std::min(ring.hashed, ring.written) < PipedCopy::kSlots;
      });
      if (ring.abort) break;
      slot = static_cast<std::size_t>(ring.produced % PipedCopy::kSlots);
    }
    auto n = in.Read(std::span<char>(ring.buf[slot].data(), ring.buf[slot].size()));
    if (!n) {
      if (!Is(n.error(), ErrEOF)) r.read_err = n.error();
      break;
    }
    if (*n > limit - total) {
      r.too_long = true;
      break;
    }
    total += *n;
    {
      std::lock_guard lock(ring.mu);
      ring.len[slot] = *n;
      ++ring.produced;
    }
    ring.moved.notify_all();
  }
  {
    std::lock_guard lock(ring.mu);
    ring.end = true;
  }
  ring.moved.notify_all();
  hasher.join();
  writer.join();

  if (!r.write_err && !r.read_err && !r.too_long) {
    r.written = total;
    r.sum = sha.Sum();
  }
  return r;
}

}  // namespace quernhold::backup
