// An application of the installed library: a store with every engine in it
// (kv with a TTL, a counter and a limiter; a job queue worked by a Work loop;
// a blob; an SQL database with a migration; a log record; a metric sample),
// backed up into one archive, restored into a new directory and read back
// there.
// Usage: consumer <new directory>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "quernhold/backup/backup.h"
#include "quernhold/blobs/blobs.h"
#include "quernhold/jobs/queue.h"
#include "quernhold/kv/kv.h"
#include "quernhold/metrics/metrics_store.h"
#include "quernhold/records/records.h"
#include "quernhold/sqldb/sqldb.h"
#include "quernhold/store.h"

namespace qh = quernhold;
using namespace std::chrono_literals;

namespace app {
// The SQL database's migration scripts.
const qh::sqldb::Scripts& Migrations();
}  // namespace app

namespace {

// Prints the failing step's name and the error text, then exits with status 1, so any failed step
// ends the run; a usage error returns 2 instead.
[[noreturn]] void Die(const char* what, const qh::Error& err) {
  std::fprintf(stderr, "consumer: %s: %s\n", what, err.Text().c_str());
  std::exit(1);
}
// An Error that tests true is a failure; an empty one passes through.
void Must(const char* what, const qh::Error& err) {
  if (err) Die(what, err);
}
// Moves the value out of a successful Result, so move-only handles such as the store can be
// returned; a failed Result dies with its error.
template <class T>
T Must(const char* what, qh::Result<T> r) {
  if (!r) Die(what, r.error());
  return std::move(*r);
}
// Sends a false check down the same exit path, with a fixed message after the step's name.
void Expect(const char* what, bool ok) {
  if (!ok) Die(what, qh::Error::New("not as expected"));
}

// Puts something into every engine of a new store.
void Fill(const qh::Context& ctx, qh::Store& store) {
  auto kv = Must("kv", qh::kv::Open(ctx, store));
  auto sessions = Must("bucket", qh::kv::OpenBucket<std::string>(ctx, *kv, "sessions", {qh::kv::DefaultTTL(24h)}));
  // The per-item TTL of 1h overrides the bucket's 24h default; Check reads the value right after
  // the restore, well inside either.
  Must("set", sessions.Of("acme").Set(ctx, "s1", "token", {qh::kv::TTL(1h)}));
  auto hits = Must("counters", qh::kv::OpenCounters(ctx, *kv, "hits"));
  // A new counter starts at zero, so adding 2 must return 2.
  Expect("counter", Must("add", hits.Add(ctx, "/home", 2)) == 2);
  auto api = Must("limiter", qh::kv::OpenLimiter(ctx, *kv, "api", {qh::kv::Rate(1, 1h), qh::kv::Burst(2)}));
  // With a burst of 2 and one token per hour, taking 2 at once uses the whole allowance, so the
  // single request after it must be refused.
  Expect("burst allowed", Must("allow", api.AllowN(ctx, "u1", 2)).OK);
  Expect("past the burst refused", !Must("allow", api.AllowN(ctx, "u1", 1)).OK);

  auto jobs = Must("jobs", qh::jobs::Open(ctx, store));
  auto mail = Must("queue", qh::jobs::OpenQueue<std::string>(ctx, *jobs, "mail"));
  Must("enqueue", mail.Enqueue(ctx, "hello"));
  Must("enqueue", mail.Enqueue(ctx, "again", qh::jobs::Key("second")));
  // Atomic so the count stays right if Work calls the handler from more than one thread.
  std::atomic<int> sent = 0;
  auto send = [&](const qh::Context&, const qh::jobs::Job<std::string>&) -> qh::Error {
    ++sent;
    return {};
  };
  // UntilIdle makes Work return once no job is left to claim; send returns an empty Error for each
  // job, and Check relies on that when it finds the queue empty.
  Must("work", mail.Work(ctx, send, qh::jobs::UntilIdle));
  Expect("every job worked", sent == 2);

  auto blobs = Must("blobs", qh::blobs::Open(ctx, store));
  auto files = Must("blob bucket", qh::blobs::OpenBucket(ctx, *blobs, "files"));
  auto upload = Must("create", files.Of("acme").Create(ctx, "a.txt", {qh::blobs::ContentType("text/plain")}));
  Must("write", upload.Write("blob bytes"));
  // Check later reads these bytes back under a.txt.
  Must("commit", upload.Commit(ctx));

  // The migrations must create the items table before this insert runs; on a new database the
  // first row gets id 1.
  auto db = Must("sqldb", qh::sqldb::Open(ctx, store, "orders", &app::Migrations()));
  Expect("insert", Must("insert", db->Exec(ctx, "insert into items(name) values (?)", {"pen"})).last_insert_id == 1);

  auto records = Must("records", qh::records::Open(ctx, store));
  qh::records::Record started;
  started.At = store.Now();
  started.Stream = "app";
  started.Name = "started";
  started.Body = "hello";
  // A span of one record, stamped with the store's clock.
  Must("append", records->Append(ctx, std::span(&started, 1)));

  auto metrics = Must("metrics", qh::metrics::Open(ctx, store));
  // One sample for series cpu labelled host=a, at the store's current time in milliseconds, with
  // value 0.5.
  const qh::metrics::Batch cpu{{"cpu", "", {{"host", "a"}}}, {{store.Now().UnixMilli(), 0.5}}};
  Must("ingest", metrics->Ingest(ctx, std::span(&cpu, 1)));
}

// Reads it back from a restored store.
void Check(const qh::Context& ctx, qh::Store& store) {
  auto kv = Must("kv", qh::kv::Open(ctx, store));
  auto sessions = Must("bucket", qh::kv::OpenBucket<std::string>(ctx, *kv, "sessions", {qh::kv::DefaultTTL(24h)}));
  // Get yields the value and a found flag, and both must match.
  Expect("kv value", Must("get", sessions.Of("acme").Get(ctx, "s1")) == std::pair<std::string, bool>("token", true));
  auto hits = Must("counters", qh::kv::OpenCounters(ctx, *kv, "hits"));
  Expect("counter value", Must("get", hits.Get(ctx, "/home")) == 2);

  auto jobs = Must("jobs", qh::jobs::Open(ctx, store));
  auto mail = Must("queue", qh::jobs::OpenQueue<std::string>(ctx, *jobs, "mail"));
  // Both jobs were worked before the snapshot, so nothing should be left to claim.
  Expect("no job left", !Must("claim", mail.Claim(ctx)).has_value());

  auto blobs = Must("blobs", qh::blobs::Open(ctx, store));
  auto files = Must("blob bucket", qh::blobs::OpenBucket(ctx, *blobs, "files"));
  auto reader = Must("open blob", files.Of("acme").Open(ctx, "a.txt"));
  Expect("blob found", reader.has_value());
  // ReadAll is capped at 1024 bytes, more than the 10 that were written.
  Expect("blob bytes", Must("read", qh::ReadAll(*reader, 1024)) == "blob bytes");

  auto db = Must("sqldb", qh::sqldb::Open(ctx, store, "orders", &app::Migrations()));
  auto rows = Must("query", qh::sqldb::Query(ctx, *db, "select name from items"));
  Expect("sql row", rows.Values.size() == 1 && rows.Values[0][0].bytes == "pen");

  // Records are only opened, to check the engine comes back; nothing is read from it.
  Must("records", qh::records::Open(ctx, store));
  auto metrics = Must("metrics", qh::metrics::Open(ctx, store));
  // found shows the series survived the restore; dropping it changes only the restored store.
  Expect("series", Must("drop series", metrics->DropSeries(ctx, "cpu", {{"host", "a"}})).found);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer <new directory>\n");
    return 2;
  }
  const std::string dir = argv[1];
  const qh::Context ctx;

  // The store lives under dir/store and its restore under dir/restored, both inside the argument
  // directory.
  auto store = Must("open", qh::Open(ctx, dir + "/store"));
  Fill(ctx, *store);
  // A backup: a consistent snapshot of every engine, written as one archive.
  auto snapshot = Must("snapshot", store->Snapshot(ctx));
  qh::StringWriter archive;
  Must("backup", qh::backup::WriteSnapshot(ctx, snapshot.dir, snapshot.files, archive, store->Now()));
  std::error_code ec;
  // The snapshot's files are not needed once archived; a failure to remove them is left in ec and
  // ignored.
  std::filesystem::remove_all(snapshot.dir, ec);
  // The original store is closed before the restore runs.
  Must("close", store->Close(ctx));

  // The archive is read back from memory; Restore also takes its total size as a signed 64-bit
  // count.
  qh::ViewReaderAt from(archive.out);
  Must("restore", qh::backup::Restore(ctx, dir + "/restored", from, static_cast<std::int64_t>(archive.out.size())));
  auto restored = Must("open restored", qh::Open(ctx, dir + "/restored"));
  Check(ctx, *restored);
  Must("close restored", restored->Close(ctx));
  std::printf("consumer: every engine ran, and came back from its backup\n");
  return 0;
}
