// The group leader's work per kv Set beside the bare upsert's work per row,
// counted in instructions, where the shared machine's wall time is too
// noisy to tell a few microseconds apart. Run it under callgrind:
//
//   QH_BENCH_DIR=/dev/shm valgrind --tool=callgrind --callgrind-out-file=cg.out
//     bench_kv_leader [writes] [threads]   (one command line)
//   callgrind_annotate --inclusive=yes cg.out | grep -E 'Group::lead|BareRows'
//
// Group::lead's inclusive count over the writes is the leader's serial work
// per Set (its waits cost no instructions); BareRows's over the same number
// of rows is the bare upsert's, committing every 128. Both files hold the
// same 100,000 rows first. Outside callgrind it prints both rates and their
// ratio (a rough figure: the other benchmarks pair their slices).
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/sync.h"
#include "quernhold/kv/kv.h"
#include "quernhold/store.h"
#include "medians.h"

namespace quernhold::kv {
const internal::sqlite::Scripts& Migrations();
}

namespace {

using bench_medians::Must;
using namespace quernhold;

const std::string kValue(100, 'v');
constexpr int kKeys = 100'000;
constexpr int kBatch = 128;

// Fills a kv.db-shaped file's bucket 1 with kKeys rows of 100-byte values
// on a connection of its own.
void Fill(const std::string& file) {
  sqlite3* db = nullptr;
  Must(sqlite3_open(file.c_str(), &db) == SQLITE_OK, "open for fill");
  sqlite3_busy_timeout(db, 5000);
  const std::string fill =
      "with recursive n(i) as (select 0 union all select i + 1 from n where i + 1 < " + std::to_string(kKeys) +
      ") insert into cells (bucket, path, version, value) select 1, cast(x'02' || i as blob), i + 1, "
      "zeroblob(100) from n";
  const int rc = sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) std::fprintf(stderr, "fill %s: %d %s\n", file.c_str(), rc, sqlite3_errmsg(db));
  Must(rc == SQLITE_OK, "fill");
  sqlite3_close(db);
}

// The bare upsert committing every kBatch rows, on the bare file.
__attribute__((noinline)) void BareRows(sqlite3* db, int rows) {
  static constexpr const char* kUpsert =
      "insert into cells (bucket, path, version, expires, value, spill) values (1, ?1, ?2, null, "
      "?3, null) on conflict (bucket, path) do update set version = excluded.version, "
      "expires = excluded.expires, value = excluded.value, spill = excluded.spill";
  sqlite3_stmt* st = nullptr;
  Must(sqlite3_prepare_v2(db, kUpsert, -1, &st, nullptr) == SQLITE_OK, "prepare");
  for (int i = 0; i < rows; i++) {
    if (i % kBatch == 0) sqlite3_exec(db, "begin immediate", nullptr, nullptr, nullptr);
    const std::string path = "\x02" + std::to_string((i * 7919) % kKeys);
    sqlite3_bind_blob(st, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, kKeys + i + 1);
    sqlite3_bind_blob(st, 3, kValue.data(), static_cast<int>(kValue.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(st);
    Must(rc == SQLITE_DONE, sqlite3_errmsg(db));
    sqlite3_reset(st);
    if (i % kBatch == kBatch - 1 || i == rows - 1) sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(st);
}

}  // namespace

int main(int argc, char** argv) {
  const int writes = argc > 1 ? std::atoi(argv[1]) : 20'000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 256;
  const std::string dir = bench_medians::TempDir("qh_kv_leader");

  // The bare file, set up as the engine sets up its own.
  sqlite3* bare = nullptr;
  Must(sqlite3_open((dir + "/bare.db").c_str(), &bare) == SQLITE_OK, "open bare");
  Must(sqlite3_exec(bare,
                    "pragma page_size=4096; pragma journal_mode=WAL; pragma synchronous=FULL; "
                    "pragma cache_size=-4096;",
                    nullptr, nullptr, nullptr) == SQLITE_OK,
       "pragmas");
  auto schema = kv::Migrations().Read("0001_schema.sql");
  Must(schema.has_value(), "schema");
  Must(sqlite3_exec(bare, schema->c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "schema");
  Must(sqlite3_exec(bare, "insert into buckets (id, name, kind) values (1, 'bench', 'values')", nullptr, nullptr,
                    nullptr) == SQLITE_OK,
       "bucket");
  Fill(dir + "/bare.db");

  auto s = Open(Context(), dir + "/store");
  Must(s.has_value(), "open store");
  auto k = kv::Open(Context(), **s);
  Must(k.has_value(), "open kv");
  auto b = kv::OpenBucket<std::string>(Context(), **k, "bench");
  Must(b.has_value(), "open bucket");
  Fill(dir + "/store/kv.db");

  std::atomic<int> next{0}, failed{0};
  Signal go;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&] {
      go.Wait();
      for (int i; (i = next.fetch_add(1)) < writes;)
        if (b->Set(Context(), static_cast<std::int64_t>((i * 7919) % kKeys), kValue)) failed.fetch_add(1);
    });
  auto t0 = std::chrono::steady_clock::now();
  go.Fire();
  for (auto& t : pool) t.join();
  const double kv_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Must(failed == 0, "a set failed");

  t0 = std::chrono::steady_clock::now();
  BareRows(bare, writes);
  const double bare_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sqlite3_close(bare);

  std::printf("%d writes from %d threads: kv Set %.0f/s, bare upsert %.0f/s, ratio %.3f\n", writes, threads,
              writes / kv_s, writes / bare_s, bare_s / kv_s);
  if (Error err = (*s)->Close(Context())) std::fprintf(stderr, "close: %s\n", err.Text().c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
