// The job queue engine's messages: open a queue or schedule, enqueue and
// update, requests naming one job, a job's description, claims and
// settlements, kept step answers, scans and the work stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/errors.h"
#include "quernhold/server/wire/error_message.h"

namespace quernhold::server::wire {

class Decoder;
class Map;

// How a job repeats: a cron expression in a zone, or every so many ms.
struct Repeat {
  std::string Cron;                   // 1
  std::string Zone;                   // 2
  std::chrono::milliseconds Every{};  // 3

  void Append(std::string& dst) const;
  void decode(Decoder& d);
  friend bool operator==(const Repeat&, const Repeat&) = default;
};

// The open request of a queue, or of a schedule when Schedule is present.
struct JobsQueue {
  std::string Name;                          // 1, always written
  std::chrono::milliseconds Lease{};         // 2
  std::uint64_t MaxAttempts = 0;             // 3
  std::chrono::milliseconds BackoffFirst{};  // 4
  std::chrono::milliseconds BackoffMost{};   // 5
  std::uint64_t MaxWaiting = 0;              // 6
  std::chrono::milliseconds KeepFailed{};    // 7
  std::chrono::milliseconds KeepDone{};      // 8
  std::optional<wire::Repeat> Schedule;      // 9
  std::uint64_t MaxRunning = 0;              // 10
  std::string In;                            // 11: an SQL database's name
  // 12: a reader's open of a queue that exists: it makes and writes
  // nothing, and takes the queue as the server has it open (else with the
  // default options, which the server does not keep), so that the options
  // here are ignored; absent, a missing queue is made.
  bool MustExist = false;

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const JobsQueue&, const JobsQueue&) = default;
};

// One job of an enqueue; its fields are also fields 1 to 5 of JobsChange.
struct JobsJob {
  std::string Value;                       // 1, always written: a JSON text
  std::string Key;                         // 2
  std::int64_t At = 0;                     // 3: ms since the epoch
  std::chrono::milliseconds After{};       // 4
  std::optional<wire::Repeat> Repeat;      // 5

  void appendFields(Map& m) const;
  // Reads field n (1 to 5); false for any other number, left unread.
  bool decodeField(Decoder& d, std::uint64_t n);
  friend bool operator==(const JobsJob&, const JobsJob&) = default;
};

// The request of enqueue, and each job batch of an SQL batch.
struct JobsBatch {
  std::uint64_t Handle = 0;   // 1, always written
  std::vector<JobsJob> Jobs;  // 2, always written

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  void decode(Decoder& d);
  friend bool operator==(const JobsBatch&, const JobsBatch&) = default;
};

// The request of update: a job's fields 1 to 5 and the handle as field 6.
struct JobsChange {
  std::uint64_t Handle = 0;  // 6
  JobsJob Job;               // 1 to 5

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const JobsChange&, const JobsChange&) = default;
};

// The request of cancel, get and watch; both fields always written.
struct JobsKey {
  std::uint64_t Handle = 0;  // 1
  std::string Key;           // 2

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const JobsKey&, const JobsKey&) = default;
};

// One job as get, scan and watch describe it; the answer of cancel.
struct JobsEntry {
  bool Found = false;         // 1
  std::string Key;            // 2
  std::string Value;          // 3: JSON text
  std::int64_t At = 0;        // 4
  std::uint64_t Attempt = 0;  // 5
  std::uint64_t State = 0;    // 6: 1 waiting, 2 running, 3 failed, 4 done, 5 cancelled
  std::string Err;            // 7
  std::string Repeat;         // 8: the repeat's text
  std::uint64_t Ahead = 0;    // 9
  std::string Progress;       // 10: JSON text
  std::int64_t Ran = 0;       // 11
  std::uint64_t Took = 0;     // 12: ms

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const JobsEntry&, const JobsEntry&) = default;
};

// The request of claim.
struct JobsLease {
  std::uint64_t Handle = 0;           // 1
  std::chrono::milliseconds Lease{};  // 2: 0 the queue's

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const JobsLease&, const JobsLease&) = default;
};

// A job held by the client: the answer of claim, an item of the work stream.
struct JobsHeld {
  bool Found = false;         // 1
  std::uint64_t Job = 0;      // 2: the job's number on this connection
  std::string Key;            // 3
  std::string Value;          // 4: JSON text
  std::int64_t At = 0;        // 5
  std::uint64_t Attempt = 0;  // 6
  bool Cancelled = false;     // 7

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const JobsHeld&, const JobsHeld&) = default;
};

// How a held job goes on; How is 1 ack, 2 retry, 3 fail, 4 snooze, 5 extend,
// 6 progress. After is present exactly when the peer sent field 5. Err and
// Progress are views into the decoded body, which must outlive the outcome's
// use (a settle request's body lives until its call settles; a work stream's
// upload until the handler has consumed it).
struct JobsOutcome {
  std::uint64_t Job = 0;                           // 1
  std::uint64_t How = 0;                           // 2
  std::string_view Err;                            // 3
  std::int64_t At = 0;                             // 4
  std::optional<std::chrono::milliseconds> After;  // 5 (HasAfter: present)
  std::string_view Progress;                       // 6: JSON text

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  // Reads a nested outcome into this one, which starts zero.
  void decode(Decoder& d);
  // As decode, by the general readers alone.
  void decodeFields(Decoder& d);
  friend bool operator==(const JobsOutcome&, const JobsOutcome&) = default;
};

// The request of settle.
struct JobsOutcomes {
  std::vector<JobsOutcome> Outcomes;  // 1

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const JobsOutcomes&, const JobsOutcomes&) = default;
};

// The answer of settle: per outcome, nil when it succeeded, else its Error.
struct JobsSettled {
  std::vector<std::optional<wire::Error>> Errors;  // 1, always written

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const JobsSettled&, const JobsSettled&) = default;
};

// The request of step (Answer empty) and keep.
struct JobsAnswer {
  std::uint64_t Job = 0;  // 1
  std::string Name;       // 2: the step's name
  std::string Answer;     // 3: JSON text

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const JobsAnswer&, const JobsAnswer&) = default;
};

// The answer of step.
struct JobsKept {
  bool Found = false;  // 1
  std::string Answer;  // 2: JSON text

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const JobsKept&, const JobsKept&) = default;
};

// The request of scan.
struct JobsQuery {
  std::uint64_t Handle = 0;  // 1, always written
  std::string Prefix;        // 2
  std::uint64_t State = 0;   // 3: 0 any, 1 waiting, 2 running, 3 failed
  std::string After;         // 4
  std::uint64_t Limit = 0;   // 5

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const JobsQuery&, const JobsQuery&) = default;
};

// The trailer of a scan.
struct JobsPage {
  bool More = false;  // 1
  std::string After;  // 2

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const JobsPage&, const JobsPage&) = default;
};

// The request of work.
struct JobsWorkers {
  std::uint64_t Handle = 0;             // 1
  std::uint64_t Workers = 0;            // 2
  std::chrono::milliseconds Timeout{};  // 3
  bool UntilIdle = false;               // 4
  bool Cancels = false;                 // 5

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const JobsWorkers&, const JobsWorkers&) = default;
};

}  // namespace quernhold::server::wire
