// A records engine on a manual store (no background work) for the records
// benchmarks, and the untimed draining of its record queue, so that a
// benchmark measures the way into the queue and not storage.
#pragma once

#include <memory>
#include <string>

#include "quernhold/base/context.h"
#include "quernhold/records/records.h"
#include "quernhold/records/state.h"
#include "quernhold/store.h"
#include "medians.h"

namespace bench_records {

struct Engine {
  std::unique_ptr<quernhold::Store> store;
  std::shared_ptr<quernhold::records::Store> records;

  // Drops what the record queue holds.
  void Drain() { (void)records->state()->queue->Drain(); }
};

// A store in dir/store with the engine open; a queue of 65536 records.
inline Engine OpenEngine(const std::string& dir) {
  Engine e;
  auto s = quernhold::Open(quernhold::Context(), dir + "/store", {.Manual = true});
  bench_medians::Must(s.has_value(), "open store");
  e.store = std::move(*s);
  auto r = quernhold::records::Open(quernhold::Context(), *e.store, {.Buffer = 65536});
  bench_medians::Must(r.has_value(), "open records");
  e.records = *r;
  return e;
}

}  // namespace bench_records
