// What Get, Scan and Watch tell about a job, and the query and page of a scan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quernhold/base/clock.h"
#include "quernhold/jobs/job_errors.h"

namespace quernhold::jobs {

// A job as it stands. A done key (KeepDone) has only Key and State.
template <class T>
struct Entry {
  std::string Key;
  T Value{};
  Time At;                   // the time it runs for
  std::int64_t Attempt = 0;  // attempts counted; a running job's lease attempt
  jobs::State State = jobs::State::Any;
  std::int64_t Ahead = 0;    // jobs ahead of a waiting one (Get only), at most 10,000
  std::string Progress;      // JSON a running job's handler reported last
  std::string Err;           // the last attempt's failure
  Time Ran;                  // when the last finished run began
  Duration Took{0};          // how long it took
  std::string Repeat;        // the repeat's text
};

// A scan of a queue's keyed jobs in key order, or of its failed jobs newest
// first (State Failed without a Prefix).
struct Query {
  std::string Prefix;
  jobs::State State = jobs::State::Any;  // Any, Waiting, Running or Failed
  std::string After;                     // the cursor: Next.After of the page before
  std::int64_t Limit = 0;                // 0: 100; at most 1,000
};

template <class T>
struct Page {
  std::vector<Entry<T>> Entries;
  bool More = false;  // the scan stopped before the end
  Query Next;         // the query that continues
};

}  // namespace quernhold::jobs
