#include "quernhold/base/threads.h"
#include "quernhold/server/internal/flow/flow.h"

namespace quernhold::server::internal::flow {

Writer::Writer(quernhold::Writer& to, std::int64_t bound, Prompt* now) : w_(&to), now_(now), bound_(bound) {}

Writer::~Writer() {
  std::unique_lock g(mu_);
  room_.wait(g, [&] { return posted_leads_ == 0; });
}

Error Writer::Refusal() const {
  if (err_) return err_;
  if (sealed_) return ErrWriterStopped;
  return {};
}

void Writer::FailLocked(Error err) {
  if (!err_) err_ = std::move(err);
  std::string().swap(queued_);
  room_.notify_all();
}

Error Writer::Send(std::string_view frame) { return SendParts({&frame, 1}); }

Error Writer::SendParts(std::span<const std::string_view> parts) {
  std::int64_t size = 0;
  for (std::string_view p : parts) size += static_cast<std::int64_t>(p.size());
  std::unique_lock g(mu_);
  // A frame is queued at once when the queue is empty (however large the
  // frame), when it fits under the bound, or when nobody is writing.
  room_.wait(g, [&] {
    return err_ || !writing_ || queued_.empty() || static_cast<std::int64_t>(queued_.size()) + size <= bound_;
  });
  if (Error e = Refusal()) return e;
  if (!writing_ && queued_.empty()) {
    // Nothing goes before these bytes: they are written where they are
    // (after what the stream may hold of an Offer, which any write sends).
    // Frames queued meanwhile follow them in the lead below.
    writing_ = true;
    held_ = false;
    g.unlock();
    Error werr = w_->WriteParts(parts);
    g.lock();
    if (werr && !err_) FailLocked(std::move(werr));
    Lead(g);
    return err_;
  }
  for (std::string_view p : parts) queued_.append(p);
  if (writing_) return {};
  writing_ = true;
  Lead(g);
  return err_;
}

Error Writer::Post(std::string_view frame) {
  std::lock_guard g(mu_);
  if (Error e = Refusal()) return e;
  return PostLocked({&frame, 1}, static_cast<std::int64_t>(frame.size()));
}

Error Writer::PostLocked(std::span<const std::string_view> parts, std::int64_t size) {
  if (static_cast<std::int64_t>(queued_.size()) + size > 2 * bound_) {
    FailLocked(ErrPeerReadsNone);
    return err_;
  }
  for (std::string_view p : parts) queued_.append(p);
  if (writing_) return {};
  writing_ = true;
  if (!LeadOnAThread()) return err_;
  return {};
}

bool Writer::LeadOnAThread() {
  posted_leads_++;
  if (Error e = SpawnDetached([this] { LeadAlone(); })) {
    posted_leads_--;
    writing_ = false;
    FailLocked(e);
    return false;
  }
  return true;
}

Error Writer::Offer(std::span<const std::string_view> parts) {
  std::int64_t size = 0;
  for (std::string_view p : parts) size += static_cast<std::int64_t>(p.size());
  std::unique_lock g(mu_);
  if (Error e = Refusal()) return e;
  if (writing_ || !queued_.empty() || !now_) return PostLocked(parts, size);
  // Nothing goes before these bytes: the stream takes what it can now.
  writing_ = true;
  g.unlock();
  Result<std::size_t> taken = now_->WriteNow(parts);
  const bool held = taken && now_->Holding();
  g.lock();
  if (!taken) {
    if (!err_) FailLocked(taken.error());
    writing_ = false;
    room_.notify_all();
    return err_;
  }
  if (err_) {  // stopped meanwhile
    writing_ = false;
    room_.notify_all();
    return err_;
  }
  // The rest goes before whatever others queued meanwhile.
  std::string rest;
  std::size_t skip = *taken;
  for (std::string_view p : parts) {
    if (skip >= p.size()) {
      skip -= p.size();
      continue;
    }
    rest.append(p.substr(skip));
    skip = 0;
  }
  if (!rest.empty()) queued_.insert(0, rest);
  held_ = held_ || held;
  if (queued_.empty() && !held_) {
    writing_ = false;
    room_.notify_all();
    return {};
  }
  if (!LeadOnAThread()) return err_;
  return {};
}

std::int64_t Writer::Queued() const {
  std::lock_guard g(mu_);
  return static_cast<std::int64_t>(queued_.size());
}

Error Writer::SendLast(std::string_view frame) {
  std::unique_lock g(mu_);
  if (Error e = Refusal()) return e;
  queued_.append(frame);
  sealed_ = true;
  if (writing_) {
    room_.wait(g, [&] { return Drained(); });
    return err_;
  }
  writing_ = true;
  Lead(g);
  return err_;
}

Error Writer::Flush() {
  std::unique_lock g(mu_);
  room_.wait(g, [&] { return Drained(); });
  return err_;
}

void Writer::Stop(Error err) {
  std::lock_guard g(mu_);
  FailLocked(std::move(err));
}

std::size_t Writer::SpareCapacity() const {
  std::lock_guard g(mu_);
  return has_spare_ ? spare_.capacity() : 0;
}

Error WriteJoined(quernhold::Writer& to, std::span<const std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.size() >= kJoinedWrite) {
      if (!joined.empty()) {
        if (Error err = to.Write(joined)) return err;
        joined.clear();
      }
      if (Error err = to.Write(p)) return err;
      continue;
    }
    joined.append(p);
    if (joined.size() >= kJoinedWrite) {
      if (Error err = to.Write(joined)) return err;
      joined.clear();
    }
  }
  if (joined.empty()) return {};
  return to.Write(joined);
}

void Writer::LeadAlone() {
  std::unique_lock g(mu_);
  Lead(g);
  posted_leads_--;
  room_.notify_all();
}

void Writer::Lead(std::unique_lock<std::mutex>& g) {
  for (;;) {
    if (queued_.empty() && held_ && !err_) {
      // Bytes the stream held back from an Offer: an empty write sends them.
      held_ = false;
      g.unlock();
      Error werr = w_->Write({});
      g.lock();
      if (werr && !err_) FailLocked(std::move(werr));
      continue;
    }
    if (queued_.empty() || err_) {
      writing_ = false;
      room_.notify_all();
      return;
    }
    // The two buffers alternate: the queue becomes the batch, the spare the
    // new queue.
    std::string batch;
    batch.swap(queued_);
    held_ = false;  // the batch's write sends what the stream held first
    if (has_spare_) {
      queued_.swap(spare_);
      queued_.clear();
      has_spare_ = false;
    }
    room_.notify_all();
    g.unlock();
    Error werr = w_->Write(batch);
    g.lock();
    if (werr && !err_) FailLocked(std::move(werr));
    if (batch.capacity() <= kSpareLimit && !has_spare_) {
      batch.clear();
      spare_.swap(batch);
      has_spare_ = true;
    }
  }
}

}  // namespace quernhold::server::internal::flow
