// What the log handler and the line writers need of an open records store:
// its clock and its record queue. Package internal.
#pragma once

#include "quernhold/base/clock.h"
#include "quernhold/records/format.h"

namespace quernhold::records {

class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // The store's clock.
  virtual Time Now() const = 0;
  // Queues a copy of the record without waiting, or drops and counts it.
  virtual void Enqueue(const Record& r) const = 0;
};

}  // namespace quernhold::records
