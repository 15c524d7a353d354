// Test and fuzz helper: every message kind with both Append and Decode, in a
// fixed order (a fuzz input's first byte picks one by its index).
#pragma once

#include <tuple>

#include "quernhold/server/wire/blobs_messages.h"
#include "quernhold/server/wire/jobs_messages.h"
#include "quernhold/server/wire/kv_messages.h"
#include "quernhold/server/wire/metrics_messages.h"
#include "quernhold/server/wire/records_messages.h"
#include "quernhold/server/wire/server_messages.h"
#include "quernhold/server/wire/sql_messages.h"

namespace quernhold::server::wire::testing {

using MessageKinds = std::tuple<
    Handle, Empty, Clock,                                                      //
    BlobsBucket, BlobsCall, BlobsObject, BlobsTotal, BlobsPage,                //
    KVBucket, KVCall, KVEntry, KVPage, KVCalls, KVResults, KVAllowance,        //
    KVConfigChange, KVKept,                                                    //
    JobsQueue, JobsBatch, JobsChange, JobsKey, JobsEntry, JobsLease, JobsHeld,  //
    JobsOutcome, JobsOutcomes, JobsSettled, JobsAnswer, JobsKept, JobsQuery,   //
    JobsPage, JobsWorkers,                                                     //
    SQLDatabase, SQLStatement, SQLStatements, SQLDone, SQLColumns, SQLRow,     //
    SQLResults,                                                                //
    Record, RecordsBatch, RecordsQuery, RecordsPage, RecordsCursor,            //
    RecordsStream, RecordsDamage, RecordsDamages,                              //
    MetricsSeries, MetricsBatch, MetricsRange, MetricsBuckets, MetricsLabels,  //
    MetricsDropped, MetricsPlan>;

inline constexpr std::size_t kMessageKinds = std::tuple_size_v<MessageKinds>;

// Calls f.template operator()<T>() for the kind at index i.
template <class F, std::size_t I = 0>
void WithKind(std::size_t i, F&& f) {
  if constexpr (I < kMessageKinds) {
    if (i == I) return f.template operator()<std::tuple_element_t<I, MessageKinds>>();
    WithKind<F, I + 1>(i, std::forward<F>(f));
  }
}

}  // namespace quernhold::server::wire::testing
