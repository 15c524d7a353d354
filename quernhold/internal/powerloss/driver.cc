#include "quernhold/internal/powerloss/driver.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>

#include "quernhold/base/format.h"

namespace quernhold::internal::powerloss {

namespace fs = std::filesystem;

void Tally::Fault(std::string what) {
  if (faults.size() < 20) faults.push_back(std::move(what));
}

std::string Point::Text() const {
  static constexpr const char* kKinds[] = {"sync", "write", "between operations"};
  static constexpr const char* kTears[] = {"drop", "keep", "prefix"};
  return Sprintf("%s %d, tear %s, seed %d", kKinds[kind], at, kTears[static_cast<int>(tear)], seed);
}

int CutBudget(int ci) {
  if (const char* v = std::getenv("QH_POWERLOSS_CUTS"); v != nullptr && std::atoi(v) > 0) return std::atoi(v);
  return ci;
}

namespace {

void Fresh(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
}

}  // namespace

void RunAt(const std::string& dir, Workload& w, const Point& p, Tally& t) {
  Fresh(dir);
  Plan plan{.tear = p.tear, .seed = p.seed};
  if (p.kind == Point::Sync) plan.at_sync = p.at;
  if (p.kind == Point::Write) plan.at_write = p.at;
  auto layer = Layer::Start(dir, plan);
  if (!layer) {
    t.Fault(Sprintf("%s: %s", p.Text(), layer.error().Text()));
    return;
  }
  int acked = 0;
  bool in_flight = false;
  if (Error err = w.Open(dir); !err && !(*layer)->cut()) {
    for (int i = 0; i < w.ops(); ++i) {
      if (p.kind == Point::Between && i + 1 == p.at) (*layer)->Cut();
      if ((*layer)->cut()) break;
      Error op = w.Do(i);
      if ((*layer)->cut()) {
        in_flight = true;
        break;
      }
      if (op) {
        t.Fault(Sprintf("%s: operation %d failed with the power on: %s", p.Text(), i, op.Text()));
        break;
      }
      acked++;
    }
  } else if (err && !(*layer)->cut()) {
    t.Fault(Sprintf("%s: open failed with the power on: %s", p.Text(), err.Text()));
  }
  w.Close();
  auto counts = (*layer)->Restore();
  layer->reset();
  t.cuts++;
  if (!counts) {
    t.Fault(Sprintf("%s: restore: %s", p.Text(), counts.error().Text()));
    return;
  }
  t.files_torn += counts->torn_files;
  t.pages_dropped += counts->dropped_pages;
  // The check's own syncs are taken by a layer that never cuts: only the
  // power cut above is under test, and real syncs would only slow it.
  auto quiet = Layer::Start(dir, {});
  if (Error err = w.Open(dir)) {
    t.Fault(Sprintf("%s: reopening after the cut: %s", p.Text(), err.Text()));
    w.Close();
    return;
  }
  const std::int64_t lost = t.lost, torn = t.torn;
  const std::size_t faults = t.faults.size();
  w.Check(acked, in_flight, t);
  if (t.lost != lost || t.torn != torn || t.faults.size() != faults) {
    t.Fault(Sprintf("%s: the check above failed (%d acknowledged%s)", p.Text(), acked, in_flight ? ", one in flight" : ""));
  }
  w.Close();
}

Tally Drive(const std::string& tmp, const std::function<std::unique_ptr<Workload>()>& make, int cuts,
            std::uint64_t seed) {
  Tally t;
  const std::string dir = tmp + "/store";
  // The run without a cut: how many syncs and writes there are to cut at.
  std::int64_t syncs = 0, writes = 0;
  {
    Fresh(dir);
    auto layer = Layer::Start(dir, {});
    if (!layer) {
      t.Fault(layer.error().Text());
      return t;
    }
    auto w = make();
    if (Error err = w->Open(dir)) t.Fault("open: " + err.Text());
    for (int i = 0; t.faults.empty() && i < w->ops(); ++i) {
      if (Error err = w->Do(i)) t.Fault(Sprintf("operation %d: %s", i, err.Text()));
    }
    w->Close();
    syncs = (*layer)->syncs();
    writes = (*layer)->writes();
    if (!t.faults.empty()) return t;
  }
  std::mt19937_64 rng(seed);
  std::vector<Point> points;
  const std::int64_t sync_share = std::max<std::int64_t>(1, cuts * 6 / 10);
  if (syncs <= sync_share) {
    for (std::int64_t i = 1; i <= syncs; ++i) points.push_back({Point::Sync, i});
  } else {
    for (std::int64_t i = 0; i < sync_share; ++i) points.push_back({Point::Sync, 1 + i * syncs / sync_share});
  }
  const auto rest = std::max<std::int64_t>(0, cuts - static_cast<std::int64_t>(points.size()));
  for (std::int64_t i = 0; i < rest; ++i) {
    if (i % 2 == 0 && writes > 0) {
      points.push_back({Point::Write, std::uniform_int_distribution<std::int64_t>(1, writes)(rng)});
    } else {
      points.push_back({Point::Between, std::uniform_int_distribution<std::int64_t>(1, make()->ops())(rng)});
    }
  }
  for (std::size_t i = 0; i < points.size(); ++i) {
    points[i].tear = static_cast<Tear>(i % 3);
    points[i].seed = seed * 1000003 + i;
    auto w = make();
    RunAt(dir, *w, points[i], t);
  }
  return t;
}

std::string IntegrityOf(const std::string& path) {
  sqlite3* db = nullptr;
  std::string out = "cannot open " + path;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    out.clear();
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK) {
      out = sqlite3_errmsg(db);
    } else {
      while (sqlite3_step(st) == SQLITE_ROW) {
        if (!out.empty()) out += "; ";
        out += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
      sqlite3_finalize(st);
    }
  }
  sqlite3_close(db);
  return out;
}

}  // namespace quernhold::internal::powerloss
