// Steps: a handler keeps each finished step's answer under the job's id, so
// that a later attempt of the same run finds it and skips the step.
#include "quernhold/base/format.h"
#include "quernhold/base/utf8.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/jobs/held_jobs.h"
#include "quernhold/jobs/job_errors.h"
#include "quernhold/jobs/queue_ops.h"
#include "quernhold/jobs/queue_state.h"
#include "quernhold/jobs/settle.h"
#include "quernhold/jobs/store_state.h"
#include "quernhold/json/json.h"
#include "quernhold/store_errors.h"

namespace quernhold::jobs::detail {

namespace {

// A step's name is limited in bytes, not characters, so 257 single-byte letters are refused just
// as a longer multibyte name would be.
constexpr std::int64_t kMaxStepName = 256;
// The largest answer KeepStep accepts. KeptStep reserves this full amount before reading, since it
// cannot know the stored answer's size in advance.
constexpr std::int64_t kMaxAnswer = 1'048'576;

// The checks both calls start with.
Error Holding(const std::shared_ptr<Lease>& lease, std::string_view name) {
  // Only in-memory flags are checked here, in this order. A lease that is gone, cancelled or
  // settled is reported before a bad name.
  if (!lease) return Errorf("%w: jobs: a Job that no Claim returned", ErrInvalidRequest);
  if (lease->WasCancelled()) return Errorf("%w: %w", ErrStateChanged, CancelledWhileRunning());
  auto [settled, lost] = lease->State();
  if (lost) return LostLease();
  if (settled) return Errorf("%w: jobs: the job was settled already", ErrStateChanged);
  if (name.empty() || static_cast<std::int64_t>(name.size()) > kMaxStepName || !ValidUTF8(name))
    return Errorf("%w: jobs: a step's name is 1 to %d bytes of UTF-8, not %q", ErrInvalidRequest, kMaxStepName, name);
  return {};
}

}  // namespace

// Keeping the same name again replaces the answer and its time, so the last Keep of a name wins.
Error KeepStep(const Context& ctx, const std::shared_ptr<Lease>& lease, std::string_view name, std::string_view answer) {
  if (Error err = Holding(lease, name)) return err;
  // The answer must be valid JSON, and that is checked before its size. It is then stored as a
  // blob.
  if (!json::Valid(answer)) return Errorf("%w: jobs: step %q's answer is not JSON", ErrInvalidRequest, name);
  const auto size = static_cast<std::int64_t>(answer.size());
  if (size > kMaxAnswer) return MakeLimitError("bytes of a step's answer", size, kMaxAnswer);
  auto q = lease->queue();
  auto store = lease->store();
  if (!q || !store) return Errorf("jobs: %w", ErrStoreClosed);
  const auto& f = lease->fixed();
  Admission call(*store->life);
  // This must come before admission. A thread holding the writer in a transaction would otherwise
  // wait on itself for the write slot.
  if (Error err = store->CheckNotInTx()) return err;
  // Memory is reserved for the answer's own size for as long as the write runs.
  auto memory = store->Reserve(call, ctx, size);
  if (!memory) return memory.error();
  auto slot = store->AdmitWrite(call, ctx);
  if (!slot) return slot.error();
  Error err = store->file().UpdateGroupedAs(ctx, {}, 0, [&](sq::Writer& w) -> Error {
    auto now = store->Clock(call);
    if (!now) return now.error();
    // The insert happens only while the lease row with this token still stands. A lease that
    // another claim took over therefore writes no step, even when the job id is the same.
    auto kept = w.ExecContext(ctx,
                              "insert into _quernhold_jobs_steps (job, name, answer, at) select ?1, ?3, ?4, ?5 where "
                              "exists (select 1 from _quernhold_jobs_leases where id = ?1 and token = ?2) on "
                              "conflict (job, name) do update set answer = excluded.answer, at = excluded.at",
                              {f.id, f.token, name, sq::Blob{answer}, *now});
    if (!kept) return kept.error();
    // Zero rows means the exists test failed: this token's lease row is gone.
    return kept->rows_affected == 0 ? LostLease() : Error();
  });
  return QueueFailure(q->name, f.key, err);
}

// Returns none when no answer was kept under the name. The lookup is by job id and name only, so
// the held lease is checked just by Holding's in-memory flags.
Result<std::optional<std::string>> KeptStep(const Context& ctx, const std::shared_ptr<Lease>& lease,
                                        std::string_view name) {
  if (Error err = Holding(lease, name)) return Fail(err);
  auto q = lease->queue();
  auto store = lease->store();
  if (!q || !store) return Fail(Errorf("jobs: %w", ErrStoreClosed));
  Admission call(*store->life);
  if (Error err = call.Enter(ctx)) return Fail(err);
  auto memory = store->Reserve(call, ctx, kMaxAnswer);
  if (!memory) return Fail(memory.error());
  std::optional<std::string> answer;
  Error err = store->file().ViewPrepared(ctx, [&](sq::Reader& r) -> Error {
    std::string bytes;
    Error e = sq::QueryRow(ctx, r, "select answer from _quernhold_jobs_steps where job = ?1 and name = ?2",
                           {lease->fixed().id, name})
                  .Scan(bytes);
    // A missing row is not an error; the answer stays empty.
    if (Is(e, sq::ErrNoRows)) return {};
    if (e) return e;
    answer = std::move(bytes);
    return {};
  });
  if (err) return Fail(QueueFailure(q->name, lease->fixed().key, err));
  return answer;
}

}  // namespace quernhold::jobs::detail
