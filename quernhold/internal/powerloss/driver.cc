#include "quernhold/internal/powerloss/driver.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <system_error>

#include "quernhold/base/format.h"

namespace quernhold::internal::powerloss {

namespace fs = std::filesystem;

void Tally::Fault(std::string what) {
  found++;
  if (faults.size() < 20) faults.push_back(std::move(what));
}

void Tally::Restored(const Counts& c) {
  files_torn += c.torn_files;
  pages_dropped += c.dropped_pages;
  names_kept += c.kept_names;
}

std::string Point::Text() const {
  static constexpr const char* kKinds[] = {"sync", "write", "between operations"};
  static constexpr const char* kTears[] = {"drop", "keep", "prefix", "scatter"};
  static constexpr const char* kNames[] = {"synced", "cut", "any"};
  std::string out = Sprintf("%s %d, tear %s, names %s, seed %d", kKinds[kind], at, kTears[static_cast<int>(tear)],
                            kNames[static_cast<int>(names)], seed);
  if (again > 0) out += Sprintf(", again at event %d", again);
  if (again < 0) out += ", again at a drawn event";
  return out;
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

// A copy of the tree at from made at to (which exists, empty): folders,
// files with their modes, and hard links kept as links.
Error CopyTree(const std::string& from, const std::string& to) {
  std::map<std::pair<dev_t, ino_t>, fs::path> seen;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), from);
    const fs::path dst = fs::path(to) / rel;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return Error::New("powerloss: stat " + it->path().string());
    if (S_ISDIR(st.st_mode)) {
      fs::create_directory(dst, ec);
    } else if (S_ISREG(st.st_mode)) {
      if (auto [at, fresh] = seen.emplace(std::pair(st.st_dev, st.st_ino), dst); !fresh) {
        fs::create_hard_link(at->second, dst, ec);
      } else {
        fs::copy_file(it->path(), dst, ec);
      }
    } else {
      continue;
    }
    if (!ec) fs::permissions(dst, static_cast<fs::perms>(st.st_mode & 07777), ec);
    if (ec) break;
  }
  if (ec) return Error::New("powerloss: copy " + from + ": " + ec.message());
  return {};
}

// Reopens the store at dir after a cut and runs its first maintenance pass
// under layer: the phase the layer's cut landed in. Sets events, when
// given, to the layer's events before the close.
std::string Recover(const std::string& dir, Workload& w, Layer& layer, const Point& p, Tally& t,
                    std::int64_t* events = nullptr) {
  std::string phase;
  Error err = w.Open(dir);
  if (layer.cut()) {
    phase = "reopen";
  } else if (err) {
    t.Fault(Sprintf("%s: reopening after the cut: %s", p.Text(), err.Text()));
  } else if (Error m = w.Maintain(); layer.cut()) {
    phase = "first maintenance";
  } else if (m) {
    t.Fault(Sprintf("%s: the first maintenance pass after the cut failed with the power on: %s", p.Text(), m.Text()));
  }
  if (events) *events = layer.events();
  w.Close();
  if (phase.empty()) phase = layer.cut() ? "close after recovery" : "after recovery";
  return phase;
}

// The second cut of p (again, not 0): during a reopen of the store at dir
// and its first maintenance pass, with the tree put back as found.
void CutAgain(const std::string& dir, Workload& w, Point& p, Tally& t) {
  if (p.again < 0) {
    // A pass without a cut, on a copy, counts the events to cut at: those
    // of the reopen and the maintenance pass, or, when they make none, the
    // close's after them.
    const std::string copy = dir + ".count";
    Fresh(copy);
    if (Error err = CopyTree(dir, copy)) return t.Fault(Sprintf("%s: %s", p.Text(), err.Text()));
    std::int64_t events = 0;
    {
      auto counting = Layer::Start(copy, {});
      if (!counting) return t.Fault(Sprintf("%s: %s", p.Text(), counting.error().Text()));
      Recover(copy, w, **counting, p, t, &events);
      if (events == 0) events = (*counting)->events();
    }
    std::error_code ec;
    fs::remove_all(copy, ec);
    if (events == 0) {
      p.again = 0;  // nothing to cut at
      return;
    }
    p.again = 1 + static_cast<std::int64_t>(std::mt19937_64(p.seed ^ 0x5eedULL)() % static_cast<std::uint64_t>(events));
  }
  Plan plan{.at_event = p.again, .tear = p.tear, .names = p.names, .seed = p.seed ^ 0xa9a1ULL};
  auto layer = Layer::Start(dir, plan);
  if (!layer) return t.Fault(Sprintf("%s: %s", p.Text(), layer.error().Text()));
  const std::string phase = Recover(dir, w, **layer, p, t);
  auto counts = (*layer)->Restore();
  layer->reset();
  t.recuts++;
  t.phases["again: " + phase]++;
  if (!counts) return t.Fault(Sprintf("%s: restore: %s", p.Text(), counts.error().Text()));
  t.Restored(*counts);
}

}  // namespace

void RunAt(const std::string& dir, Workload& w, const Point& at, Tally& t) {
  Point p = at;
  Fresh(dir);
  Plan plan{.tear = p.tear, .names = p.names, .seed = p.seed};
  if (p.kind == Point::Sync) plan.at_sync = p.at;
  if (p.kind == Point::Write) plan.at_write = p.at;
  auto layer = Layer::Start(dir, plan);
  if (!layer) {
    t.Fault(Sprintf("%s: %s", p.Text(), layer.error().Text()));
    return;
  }
  int acked = 0;
  bool in_flight = false;
  std::string phase;
  if (Error err = w.Open(dir); !err && !(*layer)->cut()) {
    for (int i = 0; i < w.ops(); ++i) {
      if (p.kind == Point::Between && i + 1 == p.at) (*layer)->Cut();
      if ((*layer)->cut()) {
        phase = "between operations";
        break;
      }
      Error op = w.Do(i);
      if ((*layer)->cut()) {
        in_flight = true;
        phase = "operation";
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
  if (phase.empty() && (*layer)->cut()) phase = "open";
  w.Close();
  if (phase.empty()) phase = (*layer)->cut() ? "close" : "after close";
  auto counts = (*layer)->Restore();
  layer->reset();
  t.cuts++;
  t.phases[phase]++;
  if (!counts) {
    t.Fault(Sprintf("%s: restore: %s", p.Text(), counts.error().Text()));
    return;
  }
  t.Restored(*counts);
  if (p.again != 0) CutAgain(dir, w, p, t);
  // The check's own syncs are taken by a layer that never cuts: only the
  // power cut above is under test, and real syncs would only slow it.
  auto quiet = Layer::Start(dir, {});
  if (Error err = w.Open(dir)) {
    t.Fault(Sprintf("%s: reopening after the cut: %s", p.Text(), err.Text()));
    w.Close();
    return;
  }
  const std::int64_t lost = t.lost, torn = t.torn;
  const std::int64_t found = t.found;
  w.Check(acked, in_flight, t);
  if (t.lost != lost || t.torn != torn || t.found != found) {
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
    points[i].tear = static_cast<Tear>(i % 4);
    points[i].names = static_cast<Names>(i % 3);
    points[i].seed = seed * 1000003 + i;
    if (i % 5 == 1 || i % 5 == 3) points[i].again = -1;
    auto w = make();
    const std::int64_t found = t.found;
    RunAt(dir, *w, points[i], t);
    if (t.found != found && t.failed++ == 0) t.first_failed = static_cast<std::int64_t>(i) + 1;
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
