// What the store and its engines say to each other. Every engine is an
// Engine; the optional roles (Snapshotter, Reporter, SelfWriter) are further
// bases the engine's class also derives from, found with dynamic_cast.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"

namespace quernhold {

// One self-metrics measurement. Valid when Engine and Name are 1 to 64
// bytes of [a-z_] (digits too, except first), the pair occurs once per
// flush, and Value is at most 2^53.
struct Measure {
  std::string Engine;
  std::string Name;
  std::uint64_t Value = 0;
  bool Counter = false;  // true: a counter; false: a gauge

  friend bool operator==(const Measure&, const Measure&) = default;
};

// One file of a snapshot.
struct SnapshotFile {
  std::string Name;    // JSON "name": path below the snapshot directory, "/"-separated
  std::string Engine;  // JSON "engine": the engine that wrote it, such as "kv"
  std::int64_t Schema = 0;  // JSON "schema": migrations applied in the copied file
  bool Stored = false;      // never in JSON: the archive keeps it uncompressed

  friend bool operator==(const SnapshotFile&, const SnapshotFile&) = default;
};

// An engine attached to a store: the store closes it once, at shutdown, in
// the reverse order of attachment.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual Error Close(const Context& ctx) = 0;
};

// Optional: writes consistent copies of the engine's files below dir.
class Snapshotter {
 public:
  virtual ~Snapshotter() = default;
  virtual Result<std::vector<SnapshotFile>> Snapshot(const Context& ctx, const std::string& dir) = 0;
};

// Optional: the engine's own measures for the self metrics. Called without
// any store lock held.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual std::vector<Measure> Report() = 0;
};

// Optional: stores the self metrics (the metrics engine). A store takes at
// most one.
class SelfWriter {
 public:
  virtual ~SelfWriter() = default;
  virtual Error WriteSelf(const Context& ctx, const std::vector<Measure>& measures) = 0;
};

}  // namespace quernhold
