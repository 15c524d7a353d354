// The method table: which handler answers each 16-bit method. The high byte
// names the engine (0 the server, 1 kv, 2 jobs, 3 blobs, 4 SQL, 5 records,
// 6 metrics), the low byte the operation. Every method of the protocol is in
// the table; one whose handler is not built yet is answered as a method the
// server does not have. Each engine's handlers live in a file of their own
// (server_methods.cc, kv_methods.cc, ...) whose registration function puts
// them into the table.
#pragma once

#include <array>
#include <cstdint>

#include "quernhold/base/errors.h"
#include "quernhold/server/wire/frame.h"

namespace quernhold::server::detail {

class Call;

// Answers one call: none once it has answered, or the error the worker then
// sends in its place.
using Handler = Error (*)(Call& call);

class MethodTable {
 public:
  // The protocol's methods, each answered as not built yet.
  MethodTable();

  // The handler of m, or null when m is no method of the protocol.
  Handler Find(wire::Method m) const noexcept {
    const unsigned engine = m >> 8;
    return engine < kEngines ? table_[engine * 256 + (m & 0xff)] : nullptr;
  }
  // Puts h in place for m, one of the protocol's methods. The method is no
  // longer quick: a handler put in later is of a shape nobody has vouched for.
  void Set(wire::Method m, Handler h);
  // Whether m's handler is quick: it reads the store and answers with one
  // RESPONSE, never waiting on a commit, the client or another call. A quick
  // call may run on the connection's reader when no worker is busy.
  bool Quick(wire::Method m) const noexcept {
    const unsigned engine = m >> 8;
    return engine < kEngines && quick_[engine * 256 + (m & 0xff)];
  }
  // Whether m's handler is a brief write: it changes one key, answers with
  // one RESPONSE and waits for nothing but its commit (shared with the
  // writes of other connections). A brief write may run on the connection's
  // reader when no worker is busy and nothing more of the connection waits
  // to be read.
  bool Brief(wire::Method m) const noexcept {
    const unsigned engine = m >> 8;
    return engine < kEngines && brief_[engine * 256 + (m & 0xff)];
  }
  // Whether m's handler is a bulk call of records or metrics: it appends a
  // batch, or builds a page whole and sends it, and waits for nothing of the
  // connection but the download's credit. A bulk call may run on the
  // connection's reader when no worker is busy and nothing more of the
  // connection waits to be read; the reader then reads the client's frames
  // while the answer waits for credit.
  bool Bulk(wire::Method m) const noexcept {
    const unsigned engine = m >> 8;
    return engine < kEngines && bulk_[engine * 256 + (m & 0xff)];
  }
  // How many methods the table holds.
  int size() const noexcept;

 private:
  static constexpr unsigned kEngines = 7;
  std::array<Handler, kEngines * 256> table_{};
  std::array<bool, kEngines * 256> quick_{};
  std::array<bool, kEngines * 256> brief_{};
  std::array<bool, kEngines * 256> bulk_{};
};

// The answer of a method the server does not have: "unimplemented", "method
// 0x0114, which this server does not have".
Error NotBuilt(Call& call);

// The registration functions, one per engine's handler file.
void ServerMethods(MethodTable& t);
void KVMethods(MethodTable& t);
void JobsMethods(MethodTable& t);
void BlobsMethods(MethodTable& t);
void SQLMethods(MethodTable& t);
void RecordsMethods(MethodTable& t);
void MetricsMethods(MethodTable& t);

// The method numbers, by engine.
namespace method {
inline constexpr wire::Method kStop = 0x0001, kClock = 0x0002, kBackup = 0x0003;
inline constexpr wire::Method kKVOpen = 0x0101, kKVGet = 0x0102, kKVHas = 0x0103, kKVSet = 0x0104,
                              kKVDelete = 0x0105, kKVTake = 0x0106, kKVTouch = 0x0107, kKVAdd = 0x0108,
                              kKVMax = 0x0109, kKVClear = 0x010a, kKVBatch = 0x010b, kKVView = 0x010c,
                              kKVScan = 0x010d, kKVAllow = 0x010e, kKVConfigure = 0x010f, kKVWatch = 0x0110,
                              kKVRun = 0x0111, kKVUsage = 0x0112, kKVRefund = 0x0113;
inline constexpr wire::Method kJobsOpen = 0x0201, kJobsEnqueue = 0x0202, kJobsUpdate = 0x0203,
                              kJobsCancel = 0x0204, kJobsGet = 0x0205, kJobsClaim = 0x0206, kJobsSettle = 0x0207,
                              kJobsScan = 0x0208, kJobsWork = 0x0209, kJobsWatch = 0x020a, kJobsStep = 0x020b,
                              kJobsKeep = 0x020c;
inline constexpr wire::Method kBlobsOpen = 0x0301, kBlobsStat = 0x0302, kBlobsDelete = 0x0303,
                              kBlobsCopy = 0x0304, kBlobsMove = 0x0305, kBlobsUsage = 0x0306, kBlobsClear = 0x0307,
                              kBlobsScan = 0x0308, kBlobsPut = 0x0309, kBlobsGet = 0x030a;
inline constexpr wire::Method kSQLOpen = 0x0401, kSQLExec = 0x0402, kSQLQuery = 0x0403, kSQLBatch = 0x0404;
inline constexpr wire::Method kRecordsAppend = 0x0501, kRecordsRead = 0x0502, kRecordsFollow = 0x0503,
                              kRecordsLines = 0x0504, kRecordsDamaged = 0x0505, kRecordsDrop = 0x0506;
inline constexpr wire::Method kMetricsIngest = 0x0601, kMetricsRead = 0x0602, kMetricsAggregate = 0x0603,
                              kMetricsDrop = 0x0604, kMetricsExplain = 0x0605;
}  // namespace method

}  // namespace quernhold::server::detail
