// The private parts of Store shared by its source files.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quernhold/background.h"
#include "quernhold/store.h"
#include "quernhold/base/sync.h"

namespace quernhold {

struct Store::Shared {
  std::mutex mu;
  bool closed = false;
  std::set<std::string, std::less<>> claimed;
  std::vector<std::shared_ptr<Engine>> engines;  // in the order of attachment
  std::shared_ptr<Engine> writer_engine;         // keeps `writer` alive
  SelfWriter* writer = nullptr;                  // the self-metrics writer, if any
};

struct Store::SelfMetrics {
  Semaphore slot{1};  // held for the whole of a flush: one flush at a time
};

// One periodic job: its own thread, its early-run signal and its failure log.
struct Store::Loop {
  Loop(std::string w, Duration i, Job j, ::quernhold::Logger logger)
      : work(std::move(w)), interval(i), job(std::move(j)), failures(std::move(logger), work) {}
  std::string work;
  Duration interval;
  Job job;
  std::shared_ptr<Trigger> early = std::make_shared<Trigger>();  // a one-place slot
  FailureLog failures;
  std::thread thread;
};

// Removes the snapshot folders directly inside the directory (reached
// through held, named dir in the log) that no SnapshotFolder holds any more:
// what a crash or a power cut left behind. Called by Open under the
// directory's lock, so no store is making one meanwhile. A folder that
// cannot be removed is logged and left for the next open.
void RemoveLeftSnapshots(const std::string& held, const std::string& dir, const Logger& logger);

}  // namespace quernhold
