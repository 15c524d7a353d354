/*
 * Builds the server's dispatch table, which maps each 16-bit method number to its handler and
 * gives every method three flags saying whether it may run on the connection's reader. The
 * constructor first points every protocol method at NotBuilt. It then calls each engine's
 * registration function, which replaces entries through Set, and only after that raises the quick,
 * brief and bulk flags from the fixed lists. That order matters: Set clears a method's flags, so
 * flags raised before registration would be wiped again. A method's slot is its engine byte times
 * 256 plus its low byte, so 0x0602 lands at 6 * 256 + 2 = 1538.
 */
#include "quernhold/server/methods.h"

#include <cassert>
#include <initializer_list>

#include "quernhold/base/format.h"
#include "quernhold/server/call.h"
#include "quernhold/server/server_state.h"
#include "quernhold/server/wire/error_message.h"

namespace quernhold::server::detail {

namespace {

// Every method of the protocol.
constexpr wire::Method kProtocol[] = {
    method::kStop, method::kClock, method::kBackup,
    method::kKVOpen, method::kKVGet, method::kKVHas, method::kKVSet, method::kKVDelete, method::kKVTake,
    method::kKVTouch, method::kKVAdd, method::kKVMax, method::kKVClear, method::kKVBatch, method::kKVView,
    method::kKVScan, method::kKVAllow, method::kKVConfigure, method::kKVWatch, method::kKVRun, method::kKVUsage,
    method::kKVRefund,
    method::kJobsOpen, method::kJobsEnqueue, method::kJobsUpdate, method::kJobsCancel, method::kJobsGet,
    method::kJobsClaim, method::kJobsSettle, method::kJobsScan, method::kJobsWork, method::kJobsWatch,
    method::kJobsStep, method::kJobsKeep,
    method::kBlobsOpen, method::kBlobsStat, method::kBlobsDelete, method::kBlobsCopy, method::kBlobsMove,
    method::kBlobsUsage, method::kBlobsClear, method::kBlobsScan, method::kBlobsPut, method::kBlobsGet,
    method::kSQLOpen, method::kSQLExec, method::kSQLQuery, method::kSQLBatch,
    method::kRecordsAppend, method::kRecordsRead, method::kRecordsFollow, method::kRecordsLines,
    method::kRecordsDamaged, method::kRecordsDrop,
    method::kMetricsIngest, method::kMetricsRead, method::kMetricsAggregate, method::kMetricsDrop,
    method::kMetricsExplain,
};

// The quick methods: reads that answer with one RESPONSE. Writes are not
// among them, so that calls a client sends at once still share a commit.
constexpr wire::Method kQuick[] = {
    method::kClock,     method::kKVGet,  method::kKVHas,          method::kKVUsage,
    method::kJobsGet,   method::kBlobsStat, method::kRecordsDamaged, method::kMetricsExplain,
};

// The brief writes: one key changed, one RESPONSE after the commit.
constexpr wire::Method kBrief[] = {method::kKVSet, method::kKVDelete, method::kKVAdd, method::kKVMax};

// The bulk calls of records and metrics: a batch appended, or a page built
// whole and then sent.
constexpr wire::Method kBulk[] = {method::kRecordsAppend, method::kRecordsRead, method::kMetricsIngest,
                                  method::kMetricsRead, method::kMetricsAggregate};

}  // namespace

MethodTable::MethodTable() {
  // Filling every protocol slot with NotBuilt lets Find tell a known but unbuilt method (non-null)
  // from a number outside the protocol (null).
  for (wire::Method m : kProtocol) table_[(m >> 8) * 256 + (m & 0xff)] = &NotBuilt;
  ServerMethods(*this);
  KVMethods(*this);
  JobsMethods(*this);
  BlobsMethods(*this);
  SQLMethods(*this);
  RecordsMethods(*this);
  MetricsMethods(*this);
  for (wire::Method m : kQuick) quick_[(m >> 8) * 256 + (m & 0xff)] = true;
  for (wire::Method m : kBrief) brief_[(m >> 8) * 256 + (m & 0xff)] = true;
  for (wire::Method m : kBulk) bulk_[(m >> 8) * 256 + (m & 0xff)] = true;
}

void MethodTable::Set(wire::Method m, Handler h) {
  // The assertion runs only when NDEBUG is not defined. Without it, the slot test below still
  // keeps a number outside the protocol out of the table.
  assert(Find(m) != nullptr && "a method the protocol does not have");
  const unsigned engine = m >> 8;
  // Only filled slots, that is protocol methods, are replaced. The engine bound guards the index,
  // since an engine byte of 7 or more would reach past the arrays.
  if (engine < kEngines && table_[engine * 256 + (m & 0xff)]) {
    table_[engine * 256 + (m & 0xff)] = h;
    quick_[engine * 256 + (m & 0xff)] = false;
    brief_[engine * 256 + (m & 0xff)] = false;
    bulk_[engine * 256 + (m & 0xff)] = false;
  }
}

int MethodTable::size() const noexcept {
  int n = 0;
  // Counts filled slots, so a method still answered by NotBuilt counts as well.
  for (Handler h : table_) n += h != nullptr;
  return n;
}

Error NotBuilt(Call& call) {
  // The message names the method number and the server, both taken from the call.
  return wire::Error{.Code = "unimplemented",
                     .Message = Sprintf("method %#04x, which %s does not have", call.method(), call.server().Named())}
      .ToError();
}

}  // namespace quernhold::server::detail
