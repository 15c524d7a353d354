// Open, close, the snapshot and the counters of the records engine.
#include <chrono>

#include "quernhold/records/state.h"

namespace quernhold::records {

// The embedded migrations of records.db (generated from records/migrations).
const internal::sqlite::Scripts& Migrations();

namespace detail {

Error LoadSpans(const Context& ctx, internal::sqlite::File& file, std::atomic<std::uint64_t>& mask);
Error MaintainInBackground(const Context& ctx, State& s);

}  // namespace detail

namespace {
constexpr std::int64_t kAppID = 0x51524543;  // "QREC"
}  // namespace

// Options are normalized before anything is claimed, so a refused option leaves records.db free
// for a later Open. From Lifecycle::Open onward, each failure closes the blob coders: through
// Abandon before the Store exists, and by joining coders.Close after Attach fails. The three
// background tasks are registered only once the Store is attached.
Result<std::shared_ptr<Store>> Open(const Context& ctx, ::quernhold::Store& runtime, Options options) {
  auto opts = detail::NormalizeOptions(options);
  if (!opts) return Fail(opts.error());
  internal::engine::FileSpec spec;
  spec.engine = "records";
  spec.claim = "records.db";
  spec.config.Readers = 2;
  spec.config.PageSize = 1024;
  // The checkpoints object exists before the file does, because the Connected hook installs it on
  // each connection as that connection is made. The lambda holds its own shared pointer to it.
  auto checkpoints = std::make_shared<detail::Checkpoints>();
  spec.config.Connected = [checkpoints](sqlite3* db) { return checkpoints->Install(db); };
  spec.app_id = kAppID;
  spec.migrations = &Migrations();
  auto life = internal::engine::Lifecycle::Open(ctx, runtime, std::move(spec));
  if (!life) return Fail(life.error());
  auto s = std::make_shared<detail::State>();
  s->life = std::move(*life);
  s->opts = *opts;
  s->clock = runtime.Clock();
  s->checkpoints = checkpoints;
  auto coders = NewBlobCoders();
  if (!coders) return Fail(s->life->Abandon(coders.error()));
  s->coders = std::move(*coders);
  // The queue's capacity is the Buffer option, which defaults to 1024.
  s->queue = std::make_unique<detail::RecordQueue>(static_cast<std::size_t>(s->opts.Buffer));
  // Each load runs only when the one before it succeeded. WaitingTimes::Load takes the stream
  // table, so the streams must be read first.
  Error loaded = s->streams.Load(ctx, s->file());
  if (!loaded) loaded = s->waiting.Load(ctx, s->file(), s->streams);
  if (!loaded) loaded = detail::LoadSpans(ctx, s->file(), s->spans);
  if (loaded) return Fail(s->life->Abandon(Join({loaded, s->coders.Close()})));
  std::shared_ptr<Store> store(new Store(s));
  if (Error err = s->life->Attach(store)) return Fail(Join({err, s->coders.Close()}));
  // The tasks hold only a weak pointer, so registering them does not keep the State alive. Once
  // the State is gone, each task returns an empty Error.
  std::weak_ptr<detail::State> weak = s;
  // The value EveryEngine returns for the checkpoint task is handed to SetSoon. The flush task's
  // value becomes flush_soon, which the header describes as asking that task to run now.
  checkpoints->SetSoon(runtime.EveryEngine("records", "records checkpoint", std::chrono::seconds(60),
                                           [weak](const Context& c) -> Error {
                                             auto st = weak.lock();
                                             return st ? st->CheckpointInBackground(c) : Error();
                                           }));
  // The flush task runs every opts.Flush, which defaults to one second. The checkpoint and
  // maintenance tasks run every 60 seconds.
  s->flush_soon = runtime.EveryEngine("records", "records flush", s->opts.Flush, [weak](const Context& c) -> Error {
    auto st = weak.lock();
    return st ? st->FlushInBackground(c) : Error();
  });
  runtime.EveryEngine("records", "records maintenance", std::chrono::seconds(60),
                      [weak](const Context& c) -> Error {
                        auto st = weak.lock();
                        return st ? detail::MaintainInBackground(c, *st) : Error();
                      });
  return store;
}

namespace detail {

// Entering a Call first means a checkpoint is refused once the lifecycle no longer admits calls.
// Run takes the file only after admission.
Error State::CheckpointInBackground(const Context& ctx) {
  internal::engine::Call call(*life);
  if (Error err = call.Enter(ctx)) return err;
  return checkpoints->Run(ctx, file());
}

}  // namespace detail

Store::~Store() = default;

// call_once runs FlushFinal at most once. On a second Close, flushed stays empty, so only the
// lifecycle's own outcome is returned and nothing is flushed again. When the context has already
// ended, life->Close returns the context's error and leaves the file open. The final flush has
// still been spent on that attempt.
Error Store::Close(const Context& ctx) {
  detail::State& s = *state_;
  Error flushed;
  std::call_once(s.final_flush, [&] { flushed = s.FlushFinal(ctx); });
  // The first callback closes the blob coders as part of the close. The second supplies five
  // counter values as log attributes.
  Error err = s.life->Close(ctx, [&](const Context&) -> Error { return s.coders.Close(); },
                            [&] {
                              using detail::Counters;
                              const Counters& c = s.counters;
                              return std::vector<LogAttr>{
                                  LogAttr("appended", Counters::Get(c.appended)),
                                  LogAttr("dropped", Counters::Get(c.dropped)),
                                  LogAttr("dropped_full", Counters::Get(c.dropped_full)),
                                  LogAttr("dropped_invalid", Counters::Get(c.dropped_invalid)),
                                  LogAttr("dropped_write", Counters::Get(c.dropped_write)),
                              };
                            });
  return Join({flushed, err});
}

Result<std::vector<SnapshotFile>> Store::Snapshot(const Context& ctx, const std::string& dir) {
  return state_->life->Snapshot(ctx, dir);
}

// Each counter is loaded on its own with relaxed ordering, so the fields are not one consistent
// instant. Damaged is read from the damage registry rather than from a counter.
Stats Store::Stats() const {
  const detail::Counters& c = state_->counters;
  using detail::Counters;
  records::Stats out;
  out.Appended = Counters::Get(c.appended);
  out.Dropped = Counters::Get(c.dropped);
  out.DroppedFull = Counters::Get(c.dropped_full);
  out.DroppedInvalid = Counters::Get(c.dropped_invalid);
  out.DroppedWrite = Counters::Get(c.dropped_write);
  out.Sealed = Counters::Get(c.sealed);
  out.Expired = Counters::Get(c.expired);
  out.Merged = Counters::Get(c.merged);
  out.Queries = Counters::Get(c.queries);
  out.ReadBlocks = Counters::Get(c.read_blocks);
  out.ReadBytes = Counters::Get(c.read_bytes);
  out.Damaged = state_->damaged.Count();
  return out;
}

// Eleven counters come first, in Stats order, and damaged_rows comes last, twelve measures in all,
// as reserved. The damage count is marked as a gauge, not a counter, because
// DamageRegistry::Forget can remove entries and lower it.
std::vector<Measure> Store::Report() {
  const records::Stats st = Stats();
  const std::pair<const char*, std::uint64_t> counters[] = {
      {"appended_records_total", st.Appended}, {"dropped_records_total", st.Dropped},
      {"dropped_full_total", st.DroppedFull},  {"dropped_invalid_total", st.DroppedInvalid},
      {"dropped_write_total", st.DroppedWrite}, {"sealed_segments_total", st.Sealed},
      {"expired_segments_total", st.Expired},  {"merged_segments_total", st.Merged},
      {"queries_total", st.Queries},           {"read_blocks_total", st.ReadBlocks},
      {"read_bytes_total", st.ReadBytes}};
  std::vector<Measure> out;
  out.reserve(12);
  for (const auto& [name, value] : counters) out.push_back({"records", name, value, true});
  out.push_back({"records", "damaged_rows", st.Damaged, false});
  return out;
}

Error Store::Flush(const Context& ctx) { return state_->Flush(ctx); }

}  // namespace quernhold::records
