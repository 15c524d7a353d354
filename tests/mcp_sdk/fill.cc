// Fills a store directory as a small application would before an agent
// looks at it: a kv bucket of values and one of counters, a queue with a
// job, an SQL database with a table and rows, and the records engine with
// nothing in it. Then closes the store.
//   mcp_sdk_fill <dir>
#include <cstdio>

#include "quernhold/internal/sqlite/scripts.h"
#include "quernhold/jobs/queue.h"
#include "quernhold/kv/bucket.h"
#include "quernhold/kv/counters.h"
#include "quernhold/records/records.h"
#include "quernhold/sqldb/sqldb.h"
#include "quernhold/store.h"

namespace qh = ::quernhold;

namespace {

qh::Error Fill(const qh::Context& ctx, qh::Store& store) {
  auto kv = qh::kv::Open(ctx, store);
  if (!kv) return kv.error();
  auto notes = qh::kv::OpenBucket<std::string>(ctx, **kv, "notes");
  if (!notes) return notes.error();
  if (qh::Error err = notes->Set(ctx, "greeting", R"({"hello":"world"})")) return err;
  auto hits = qh::kv::OpenCounters(ctx, **kv, "hits");
  if (!hits) return hits.error();
  if (auto n = hits->Add(ctx, "home", 3); !n) return n.error();

  auto jobs = qh::jobs::Open(ctx, store);
  if (!jobs) return jobs.error();
  auto mail = qh::jobs::OpenQueue<qh::jobs::JSONText>(ctx, **jobs, "mail");
  if (!mail) return mail.error();
  if (qh::Error err = mail->Enqueue(ctx, qh::jobs::JSONText{R"({"to":"ann"})"}, qh::jobs::Key("m1"))) return err;

  const qh::internal::sqlite::MemoryScripts migrations{
      {"0001_items.sql", "create table items(id integer primary key, name text not null, price real);"}};
  auto shop = qh::sqldb::Open(ctx, store, "shop", &migrations);
  if (!shop) return shop.error();
  if (auto done = (*shop)->Exec(ctx, "insert into items(name, price) values ('pen', 1.5), ('ink', 2)"); !done)
    return done.error();

  auto records = qh::records::Open(ctx, store);
  if (!records) return records.error();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mcp_sdk_fill <dir>\n");
    return 2;
  }
  const qh::Context ctx = qh::Context::Background();
  auto store = qh::Open(ctx, argv[1]);
  if (!store) {
    std::fprintf(stderr, "mcp_sdk_fill: %s\n", store.error().Text().c_str());
    return 1;
  }
  qh::Error err = Fill(ctx, **store);
  qh::Error closed = (*store)->Close(ctx);
  if (err || closed) {
    std::fprintf(stderr, "mcp_sdk_fill: %s\n", (err ? err : closed).Text().c_str());
    return 1;
  }
  return 0;
}
