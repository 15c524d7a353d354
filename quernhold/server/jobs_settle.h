// What the settle method and remote work share: applying one outcome to a
// held job, and the check of a progress report.
#pragma once

#include <string_view>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/server/jobs_handle.h"
#include "quernhold/server/wire/jobs_messages.h"

namespace quernhold::server::detail {

class Call;

// Applies o to job: 1 ack, 2 retry, 3 fail, 4 snooze, 5 extend, 6 progress.
Error SettleOutcome(const Context& ctx, HeldJob& job, const wire::JobsOutcome& o);
// A progress report must be one JSON text.
Error ProgressOf(std::string_view progress);
// Remote work (0x0209).
Error JobsWork(Call& call);

}  // namespace quernhold::server::detail
