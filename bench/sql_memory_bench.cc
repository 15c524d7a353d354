// The server's peak resident memory while one data connection runs many
// memory-hungry statements at once: each asks SQLite to hold twenty blobs
// of 60 MB (1.2 GB) in one expression. The server runs in a child process
// with the memory budget of a remote `serve` (1 GiB); its peak (VmHWM) is
// read before and after, and the answers are counted by wire code.
//
//   bench_sql_memory [requests, 256] [blobs per statement, 20] [zeros]
//   bench_sql_memory prepared [statements, 2000] [budget MiB, 64] [in flight, 1]
//
// "zeros" makes each blob of zeros copied (substr(zeroblob(n), 2)) instead
// of random bytes, which SQLite fills under one lock for all threads: then
// the readers hold their blobs at the same time.
//
// "prepared" sends distinct statements of about 1.5 kB whose programs are
// large (a chain of twelve common table expressions, each read twice and
// not materialized, compiles to some 1.6 MB, and as much again for the
// guard's EXPLAIN of it), one after another, to a server with a budget of
// 64 MiB: what the connections keep prepared of them is what the peak
// shows.
//
// A probe, not a timed benchmark: it prints memory, and how long the
// requests took only for scale.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "medians.h"
#include "quernhold/server/internal/client/client.h"
#include "quernhold/server/server.h"
#include "quernhold/server/tokens.h"
#include "quernhold/server/wire/error_message.h"
#include "quernhold/server/wire/server_messages.h"
#include "quernhold/server/wire/sql_messages.h"
#include "quernhold/store.h"
#include "server_peers.h"

namespace {

using bench_medians::Must;
using namespace quernhold;
namespace wire = quernhold::server::wire;
namespace client = quernhold::server::internal::client;

std::int64_t g_budget = std::int64_t{1} << 30;  // a remote serve's default
constexpr wire::Method kSQLOpen = 0x0401, kSQLQuery = 0x0403;

std::string g_dir;

const std::string& DataToken() {
  static const std::string token = std::string(42, 'D') + "A";  // 32 bytes in base64url
  return token;
}

// The child's part: the store with its budget, served locally (admin) and
// on loopback TCP (data); "<unix endpoint> <tcp endpoint>".
std::string Serve() {
  auto store = Open(Context(), g_dir + "/store", {.Memory = g_budget});
  Must(store.has_value(), "open store");
  auto tokens = server::ParseTokens("data " + DataToken() + "\n");
  Must(tokens.has_value(), "tokens");
  auto srv = server::Server::New(**store, {.Tokens = *tokens});
  Must(srv.has_value(), "new server");
  auto local = server::Listen(Context(), "unix:" + g_dir + "/s.sock");
  auto remote = server::Listen(Context(), "tcp:127.0.0.1:0");
  Must(local.has_value() && remote.has_value(), "listen");
  auto* s = srv->release();
  store->release();
  std::string addr = (*remote)->Addr();
  if (const auto at = addr.find("://"); at != std::string::npos) addr = addr.substr(at + 3);
  for (auto l : {*local, *remote}) std::thread([s, l] { (void)s->Serve(Context(), l); }).detach();
  return "unix:" + g_dir + "/s.sock tcp:" + addr;
}

// The answers of streams, by wire code and message.
using Outcomes = std::map<std::pair<std::string, std::string>, int>;

void Tally(client::Stream& st, Outcomes& outcomes) {
  auto r = st.Response(Context());
  std::string code = "ok", message;
  if (!r) {
    const auto* e = As<wire::Error>(r.error());
    code = e ? e->Code : "transport";
    message = e ? e->Message : r.error().Text();
  }
  outcomes[{code, message}]++;
}

void Print(const Outcomes& outcomes) {
  for (const auto& [answer, n] : outcomes) std::printf("  %4d %s %s\n", n, answer.first.c_str(), answer.second.c_str());
}

// Blobs: many statements at once, each holding twenty blobs.
void Blobs(bench_peers::Child& child, client::Conn& data, std::uint64_t h, int requests, int blobs, bool zeros) {
  // randomblob fills under a lock of SQLite's that every thread takes; the
  // zero blobs are made whole on each reader at once.
  const std::string blob = zeros ? "substr(zeroblob(60000000), 2)" : "randomblob(60000000)";
  std::string sql = "select length(max(";
  for (int i = 0; i < blobs; i++) sql += (i ? ", " : "") + blob;
  sql += "))";

  const long before = child.PeakKiB();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<client::Stream> streams;
  for (int i = 0; i < requests; i++) {
    auto st = data.Open(Context(), kSQLQuery, wire::SQLStatement{.Handle = h, .SQL = sql}, true);
    Must(st.has_value(), "open a stream");
    streams.push_back(std::move(*st));
  }
  Outcomes outcomes;
  for (client::Stream& st : streams) Tally(st, outcomes);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long after = child.PeakKiB();

  std::printf("%d statements of %d %s blobs of 60 MB at once on one data connection, %.1f s\n", requests, blobs,
              zeros ? "zero" : "random", seconds);
  std::printf("server peak resident memory: %.0f MiB before, %.0f MiB after (budget %lld MiB)\n", before / 1024.0,
              after / 1024.0, static_cast<long long>(g_budget >> 20));
  Print(outcomes);
}

// A statement of about 1.5 kB whose program takes some 3.5 MB, distinct by n.
std::string LargeProgram(int n) {
  std::string sql = "with step0(value_of_step) as (select " + std::to_string(n) + ")";
  for (int i = 1; i <= 11; i++) {
    const std::string prev = "step" + std::to_string(i - 1);
    sql += ", step" + std::to_string(i) + "(value_of_step) as not materialized (select value_of_step + 1 from " +
           prev + " union all select value_of_step * 2 from " + prev + ")";
  }
  return sql + " select count(*), sum(value_of_step), min(value_of_step) from step11";
}

// Prepared: distinct statements with large programs, in_flight at a time.
void Prepared(bench_peers::Child& child, client::Conn& data, std::uint64_t h, int statements, std::size_t in_flight) {
  const long before = child.PeakKiB();
  const auto t0 = std::chrono::steady_clock::now();
  Outcomes outcomes;
  std::vector<client::Stream> streams;
  for (int i = 0; i < statements; i++) {
    if (streams.size() == in_flight) {
      Tally(streams.front(), outcomes);
      streams.erase(streams.begin());
    }
    auto st = data.Open(Context(), kSQLQuery, wire::SQLStatement{.Handle = h, .SQL = LargeProgram(i)}, true);
    Must(st.has_value(), "open a stream");
    streams.push_back(std::move(*st));
  }
  for (client::Stream& st : streams) Tally(st, outcomes);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long after = child.PeakKiB();
  std::printf("%d distinct statements of %zu bytes, %zu at a time on one data connection, %.1f s\n", statements,
              LargeProgram(0).size(), in_flight, seconds);
  std::printf("server peak resident memory: %.0f MiB before, %.0f MiB after (budget %lld MiB)\n", before / 1024.0,
              after / 1024.0, static_cast<long long>(g_budget >> 20));
  Print(outcomes);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const bool prepared = argc > 1 && std::string_view(argv[1]) == "prepared";
  if (prepared && argc > 3) g_budget = std::int64_t{std::atoi(argv[3])} << 20;
  else if (prepared) g_budget = std::int64_t{64} << 20;
  g_dir = bench_medians::TempDir("qh_sql_memory_bench");
  bench_peers::Child child(Serve);
  const std::string& both = child.endpoint();
  const std::string local = both.substr(0, both.find(' '));
  const std::string remote = both.substr(both.find(' ') + 1);

  auto admin = client::Dial(Context(), local, {.Client = "admin"});
  Must(admin.has_value(), "dial admin");
  auto opened = admin->Call(Context(), kSQLOpen,
                            wire::SQLDatabase{.Name = "shop",
                                              .Migrations = {{"0001_items.sql", "create table items(id integer primary key, name text);"}}});
  Must(opened.has_value(), "open the database as admin");
  auto data = client::Dial(Context(), remote, {.Client = "data", .Token = DataToken()});
  if (!data) std::fprintf(stderr, "%s: %s\n", remote.c_str(), data.error().Text().c_str());
  Must(data.has_value(), "dial data");
  auto body = data->Call(Context(), kSQLOpen, wire::SQLDatabase{.Name = "shop"});
  Must(body.has_value(), "open the database as data");
  wire::Handle h;
  Must(!h.Decode(*body), "a handle");

  if (prepared) {
    Prepared(child, *data, h.Handle, argc > 2 ? std::atoi(argv[2]) : 2000,
             argc > 4 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[4]))) : 1);
  } else {
    Blobs(child, *data, h.Handle, argc > 1 ? std::atoi(argv[1]) : 256, argc > 2 ? std::atoi(argv[2]) : 20,
          argc > 3 && std::string_view(argv[3]) == "zeros");
  }
  child.Stop();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return 0;
}
