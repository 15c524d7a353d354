// The record queue of the log handler and line writers: senders never wait;
// flushes store what it holds through the append path in batches of at most
// 4 MiB of record weight, and whatever cannot be queued or stored is dropped
// and counted.
#include <chrono>
#include <cstring>

#include "quernhold/records/state.h"

namespace quernhold::records::detail {
namespace {

// Every drop is added twice: once to its own kind's counter and once to the overall dropped total.
void CountDrop(Counters& c, std::atomic<std::uint64_t>& kind, std::uint64_t n) {
  Counters::Add(kind, n);
  Counters::Add(c.dropped, n);
}

}  // namespace

// Two passes over the records. The first sums every text byte and field, so that one char buffer
// and one field vector hold all the copies. The second copies each string in and points the output
// records' views at those copies.
void CopyRecords(std::span<const Record> records, RecordCopies& copies, std::span<Record> out) {
  std::size_t total = 0, fields = 0;
  for (const Record& r : records) {
    total += r.Stream.size() + r.Name.size() + (r.Body ? r.Body->size() : 0);
    for (auto list : {r.Context, r.Attrs})
      for (const Field& f : list) total += f.Key.size() + f.Value.size();
    fields += r.Context.size() + r.Attrs.size();
  }
  // At least one byte is allocated, so an all-empty batch still gets a buffer to point into.
  copies.bytes = std::make_unique_for_overwrite<char[]>(total == 0 ? 1 : total);
  copies.fields.clear();
  // Reserving every field up front keeps push_back from reallocating, which would leave the spans
  // taken for earlier records pointing at freed memory.
  copies.fields.reserve(fields);
  char* at = copies.bytes.get();
  auto copy = [&](std::string_view s) {
    // The copy is skipped for empty strings, whose data pointer need not be valid.
    if (!s.empty()) std::memcpy(at, s.data(), s.size());
    std::string_view text(at, s.size());
    at += s.size();
    return text;
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    Record& c = out[i];
    // Copies the scalar fields; every view field is then replaced by one pointing at copies.
    c = r;
    c.Stream = copy(r.Stream);
    c.Name = copy(r.Name);
    if (r.Body) c.Body = copy(*r.Body);
    const std::size_t first = copies.fields.size();
    for (auto list : {r.Context, r.Attrs})
      for (const Field& f : list) {
        const std::string_view key = copy(f.Key);
        copies.fields.push_back({key, copy(f.Value)});
      }
    // Context and Attrs were copied as one run and are split here: with 2 context fields and 3
    // attributes, own holds 5, Context takes the first 2 and Attrs the last 3.
    const std::span<const Field> own = std::span<const Field>(copies.fields).subspan(first);
    c.Context = own.first(r.Context.size());
    c.Attrs = own.subspan(r.Context.size());
  }
}

// Estimates the memory an owned copy takes: the record struct, its text, and one Field plus key
// and value for each field.
std::int64_t CopyBytes(const Record& r) noexcept {
  std::size_t n = sizeof(OwnedRecord) + r.Stream.size() + r.Name.size() + (r.Body ? r.Body->size() : 0);
  for (auto list : {r.Context, r.Attrs})
    for (const Field& f : list) n += sizeof(Field) + f.Key.size() + f.Value.size();
  return static_cast<std::int64_t>(n);
}

// Returns 0 when the queue is full and the record stays with the caller. Otherwise it returns the
// new length, which Enqueue uses to decide on an early flush.
std::size_t RecordQueue::TrySend(OwnedRecord& r) {
  std::lock_guard lock(mu_);
  if (items_.size() >= capacity_) return 0;
  items_.push_back(std::move(r));
  return items_.size();
}

// Takes at most capacity_ records per call, oldest first.
std::vector<OwnedRecord> RecordQueue::Drain() {
  std::lock_guard lock(mu_);
  std::vector<OwnedRecord> out;
  const std::size_t n = std::min(items_.size(), capacity_);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(items_.front()));
    items_.pop_front();
  }
  return out;
}

void State::Enqueue(const Record& r) {
  // A record that does not fit is invalid, also once the engine stops; the
  // kept clock outlives the store.
  if (CheckRecord(r) || WindowAt(clock()).Check(r.At)) return CountDrop(counters, counters.dropped_invalid, 1);
  // Senders share this lock; FlushFinal takes it exclusively to set stopping, so no send is left
  // between the stopping check and the queue.
  std::shared_lock lock(enqueue_mu);
  if (stopping) return CountDrop(counters, counters.dropped_write, 1);
  OwnedRecord owned(r);
  const std::size_t n = queue->TrySend(owned);
  if (n == 0) return CountDrop(counters, counters.dropped_full, 1);
  // Once the queue is half full, the first sender to flip asked asks for a flush; later senders do
  // not until a flush clears asked. With capacity 4, the second record reaches 2 and asks. With
  // capacity 1, half is 0, so each record queued while asked is clear asks.
  if (n >= queue->capacity() / 2) {
    bool expected = false;
    if (asked.compare_exchange_strong(expected, true) && flush_soon) flush_soon();
  }
}

void State::CountDiscardedLine() { CountDrop(counters, counters.dropped_invalid, 1); }

// Cuts greedily, returning the end index of each batch. A batch always takes its first record,
// even one heavier than kMaxBatchWeight, so the loop advances. With weights of 200000 and 4 MiB,
// 20 records fit (4,000,000) and 21 would not; 25 records give ends {20, 25}. No records give no
// batches.
std::vector<std::size_t> AppendsOf(std::span<const Record> records) {
  std::vector<std::size_t> ends;
  for (std::size_t start = 0; start < records.size();) {
    std::int64_t sum = Weight(records[start]);
    std::size_t end = start + 1;
    while (end < records.size() && sum + Weight(records[end]) <= kMaxBatchWeight) sum += Weight(records[end++]);
    ends.push_back(end);
    start = end;
  }
  return ends;
}

namespace {

// Stores the records in batches of at most 4 MiB of weight; at the first
// batch that fails, it and every later batch are dropped, never retried.
Error AppendQueued(State& s, const Context& ctx, std::vector<OwnedRecord>& queued) {
  // The views point into queued's owned records, so queued must outlive every append.
  std::vector<Record> views;
  views.reserve(queued.size());
  for (const OwnedRecord& r : queued) views.push_back(r.view());
  std::size_t start = 0;
  for (std::size_t end : AppendsOf(views)) {
    if (Error err = s.AppendChecked(ctx, std::span<const Record>(views).subspan(start, end - start))) {
      // Counts the failed batch and everything after it as dropped; for batches of 20, 20 and 10
      // with the second failing, start is 20 and 30 are dropped.
      CountDrop(s.counters, s.counters.dropped_write, views.size() - start);
      return err;
    }
    start = end;
  }
  return {};
}

}  // namespace

Error State::Flush(const Context& ctx) {
  std::lock_guard lock(flush_mu);
  // Clearing asked before draining lets a sender that refills the queue ask again.
  asked.store(false);
  std::vector<OwnedRecord> records = queue->Drain();
  // Idle line writers hand over their pending lines, which are queued. The second drain collects
  // them, and asked is cleared again because those sends may have set it.
  lines.Each([](HandOver& w) { w.HandOverIdle(); });
  asked.store(false);
  for (OwnedRecord& r : queue->Drain()) records.push_back(std::move(r));
  return AppendQueued(*this, ctx, records);
}

Error State::FlushFinal(const Context& ctx) {
  std::lock_guard lock(flush_mu);
  // Stopping the writer list first keeps new writers out while the last lines are handed over.
  lines.Stop();
  asked.store(false);
  std::vector<OwnedRecord> records = queue->Drain();
  lines.Each([](HandOver& w) { w.HandOverAll(); });
  {
    // Setting stopping and draining under the exclusive lock means every later Enqueue is counted
    // as a write drop, and no record queued before it is missed.
    std::unique_lock hold(enqueue_mu);
    stopping = true;
    asked.store(false);
    for (OwnedRecord& r : queue->Drain()) records.push_back(std::move(r));
  }
  return AppendQueued(*this, ctx, records);
}

Error State::FlushInBackground(const Context& ctx) {
  const auto started = std::chrono::steady_clock::now();
  // Counter snapshots taken before the flush, so the debug line can report deltas.
  const std::uint64_t appended = Counters::Get(counters.appended), full = Counters::Get(counters.dropped_full),
                      invalid = Counters::Get(counters.dropped_invalid),
                      write = Counters::Get(counters.dropped_write);
  Error err = Flush(ctx);
  if (log().Enabled(LogLevel::Debug))
    log().Debug("flush finished", LogAttr("duration", std::chrono::steady_clock::now() - started),
                LogAttr("appended_delta", Counters::Get(counters.appended) - appended),
                LogAttr("dropped_full_delta", Counters::Get(counters.dropped_full) - full),
                LogAttr("dropped_invalid_delta", Counters::Get(counters.dropped_invalid) - invalid),
                LogAttr("dropped_write_delta", Counters::Get(counters.dropped_write) - write),
                LogAttr("failed", static_cast<bool>(err)));
  SayDrops(life->runtime().Now());
  return err;
}

// Warns only about full-queue drops, at most once every ten minutes, reporting how many there were
// since the last warning. For example, 5 are reported, 3 more within ten minutes stay silent, and
// those 3 are reported once ten minutes have passed.
void State::SayDrops(Time now) {
  const std::uint64_t n = Counters::Get(counters.dropped_full);
  if (n == drops_said) return;
  if (drops_said_at && now.Sub(*drops_said_at) < std::chrono::minutes(10)) return;
  log().Warn("log lines dropped", LogAttr("dropped", n - drops_said),
             LogAttr("buffer", static_cast<std::int64_t>(queue->capacity())));
  drops_said = n;
  drops_said_at = now;
}

}  // namespace quernhold::records::detail
