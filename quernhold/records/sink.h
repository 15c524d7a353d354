// What the log handler and the line writers need of an open records store:
// its clock, its record queue and the line writers' registry. Package
// internal: the store's own sink is built in sink.cc, tests build others.
#pragma once

#include <memory>

#include "quernhold/base/clock.h"
#include "quernhold/records/format.h"
#include "quernhold/records/line_registry.h"

namespace quernhold::records {

class Store;

class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // The store's clock.
  virtual Time Now() const = 0;
  // Queues a copy of the record without waiting, or drops and counts it.
  virtual void Enqueue(const Record& r) const = 0;
  // A line writer threw a line away: counted as an invalid drop.
  virtual void CountDiscardedLine() const {}
  // Registers an open line writer with the flushes; false once the store is
  // closing.
  virtual bool Register(std::shared_ptr<detail::HandOver>) const { return true; }
  // Takes a closed line writer out of the registry.
  virtual void Unregister(const detail::HandOver*) const {}
};

// The sink of an open records store.
std::shared_ptr<const RecordSink> SinkOf(Store& store);

}  // namespace quernhold::records
