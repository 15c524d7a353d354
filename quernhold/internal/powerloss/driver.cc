#include "quernhold/internal/powerloss/driver.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <system_error>
#include <utility>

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
  std::string out = kind == Mended ? std::string("after the maintenance pass that follows")
                                   : Sprintf("%s %d", kKinds[kind], at);
  out += Sprintf(", tear %s, names %s, seed %d", kTears[static_cast<int>(tear)], kNames[static_cast<int>(names)], seed);
  if (again > 0) out += Sprintf(", again at event %d", again);
  if (again < 0) out += ", again at a drawn event";
  if (killed > 0) out += Sprintf(", after a run killed at sync %d", killed);
  if (failed > 0) out += Sprintf(", sync %d failed", failed);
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

// How a run of the work under a layer ended.
struct Ran {
  int acked = 0;           // operations acknowledged, counting from the first of all
  bool in_flight = false;  // operation `acked` was under way when the run ended
  std::string phase;       // where the cut landed; empty when it has not come
};

// Opens the work at dir under layer and runs operations [from, ops) until
// the power goes, cutting before operation between - 1 (0: never).
// A failure with the power on is a fault, but that of the open or of an
// operation during which the plan failed a sync: the open is then tried
// again, and the operation counts as in flight and ends the operations,
// after which the work runs its maintenance pass.
Ran Run(const std::string& dir, Workload& w, Layer& layer, const Point& p, std::int64_t between, int from, Tally& t) {
  Ran r{.acked = from};
  Error err = w.Open(dir);
  if (err && !layer.cut() && layer.failed() > 0) {
    w.Close();
    err = w.Open(dir);
  }
  if (layer.cut()) {
    r.phase = "open";
    return r;
  }
  if (err) {
    t.Fault(Sprintf("%s: open failed with the power on: %s", p.Text(), err.Text()));
    return r;
  }
  // The maintenance pass after a failed sync: a fault when it fails with
  // the power on; a Mended point cuts after it.
  auto mend = [&](int i) {
    if (Error m = w.Maintain(); m && !layer.cut())
      t.Fault(Sprintf("%s: the maintenance pass after operation %d failed with the power on: %s", p.Text(), i,
                      m.Text()));
    if (!layer.cut() && p.kind == Point::Mended) layer.Cut();
    if (layer.cut()) r.phase = "maintenance after a failed sync";
  };
  for (int i = from; i <= w.ops(); ++i) {
    if (i + 1 == between) layer.Cut();
    if (layer.cut()) {
      r.phase = i == w.ops() ? "after the last operation" : "between operations";
      return r;
    }
    if (i == w.ops()) break;
    const std::int64_t failed = i == from ? 0 : layer.failed();  // one in the open counts with the first
    Error op = w.Do(i);
    if (layer.cut()) {
      r.in_flight = true;
      r.phase = "operation";
      return r;
    }
    if (op && layer.failed() > failed) {
      r.in_flight = true;
      mend(i);
      return r;
    }
    if (op) {
      t.Fault(Sprintf("%s: operation %d failed with the power on: %s", p.Text(), i, op.Text()));
      return r;
    }
    r.acked++;
    if (layer.failed() > failed && p.kind == Point::Mended) {
      mend(i);
      return r;
    }
  }
  return r;
}

// The plan of the layer for point p.
Plan PlanOf(const Point& p) {
  Plan plan{.fail_sync = p.failed, .tear = p.tear, .names = p.names, .seed = p.seed};
  if (p.kind == Point::Sync) plan.at_sync = p.at;
  if (p.kind == Point::Write) plan.at_write = p.at;
  return plan;
}

}  // namespace

void RunAt(const std::string& dir, Workload& w, const Point& at, Tally& t, const Prior& prior) {
  Point p = at;
  Fresh(dir);
  auto layer = Layer::Start(dir, p.killed > 0 ? Plan{.at_sync = p.killed, .seed = p.seed} : PlanOf(p));
  if (!layer) {
    t.Fault(Sprintf("%s: %s", p.Text(), layer.error().Text()));
    return;
  }
  if (prior) {
    if (Error err = prior(dir)) {
      t.Fault(Sprintf("%s: the earlier process's changes: %s", p.Text(), err.Text()));
      return;
    }
  }
  std::string phase;
  Ran r;
  int from = 0;         // the first operation the run at the point runs
  bool reopen = false;  // the run at the point only reopens the store
  if (p.killed > 0) {
    // The run the kill ends: what it left is the start of the next.
    const Ran k = Run(dir, w, **layer, p, 0, 0, t);
    w.Close();
    if (!(*layer)->cut()) (*layer)->Cut();
    auto left = (*layer)->Revive(PlanOf(p));
    t.killed++;
    t.phases["killed: " + (k.phase.empty() ? "close" : k.phase)]++;
    if (!left) {
      t.Fault(Sprintf("%s: revive: %s", p.Text(), left.error().Text()));
      return;
    }
    t.left += left->unsynced_files + left->changed_names;
    r = k;
    if (k.phase == "open") {
      from = 0;
    } else if (k.in_flight && w.Repeats(k.acked)) {
      from = k.acked;
    } else {
      reopen = true;
    }
  }
  if (reopen) {
    phase = Recover(dir, w, **layer, p, t);
  } else {
    const bool left = r.in_flight;  // by the killed run, which this one goes on from
    r = Run(dir, w, **layer, p, p.kind == Point::Between ? p.at : 0, from, t);
    // An operation a killed run left in flight stays so until it runs again.
    if (left && r.acked == from) r.in_flight = true;
    phase = r.phase;
    if (phase.empty() && (*layer)->cut()) phase = "open";
    w.Close();
    if (phase.empty()) phase = (*layer)->cut() ? "close" : "after close";
  }
  t.failed_syncs += (*layer)->failed();
  auto counts = (*layer)->Restore();
  layer->reset();
  t.cuts++;
  t.phases[(p.killed > 0 ? "after a kill: " : "") + phase]++;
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
  w.Check(r.acked, r.in_flight, t);
  if (t.lost != lost || t.torn != torn || t.found != found) {
    t.Fault(Sprintf("%s: the check above failed (%d acknowledged%s)", p.Text(), r.acked,
                    r.in_flight ? ", one in flight" : ""));
  }
  w.Close();
}

namespace {

// n points spread evenly over [lo, hi], both ends included when n > 1.
std::vector<std::int64_t> Spread(std::int64_t lo, std::int64_t hi, std::int64_t n) {
  std::vector<std::int64_t> out;
  if (hi < lo || n <= 0) return out;
  const std::int64_t span = hi - lo + 1;
  if (n >= span) {
    for (std::int64_t i = lo; i <= hi; ++i) out.push_back(i);
  } else if (n == 1) {
    out.push_back(hi);
  } else {
    for (std::int64_t i = 0; i < n; ++i) out.push_back(lo + i * (span - 1) / (n - 1));
  }
  return out;
}

}  // namespace

Tally Drive(const std::string& tmp, const std::function<std::unique_ptr<Workload>()>& make, int cuts,
            std::uint64_t seed) {
  Tally t;
  const std::string dir = tmp + "/run";
  // The run without a cut: how many syncs and writes there are to cut at,
  // how many syncs the open makes, and which are the engines' own.
  std::int64_t syncs = 0, writes = 0, opening = 0;
  std::vector<OwnSync> own;
  int ops = 0;
  {
    Fresh(dir);
    auto layer = Layer::Start(dir, {});
    if (!layer) {
      t.Fault(layer.error().Text());
      return t;
    }
    auto w = make();
    ops = w->ops();
    if (Error err = w->Open(dir)) t.Fault("open: " + err.Text());
    opening = (*layer)->syncs();
    for (int i = 0; t.faults.empty() && i < ops; ++i) {
      if (Error err = w->Do(i)) t.Fault(Sprintf("operation %d: %s", i, err.Text()));
    }
    w->Close();
    syncs = (*layer)->syncs();
    writes = (*layer)->writes();
    own = (*layer)->own_syncs();
    if (!t.faults.empty()) return t;
  }
  std::mt19937_64 rng(seed);
  auto draw = [&](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  // The engines' own syncs: the first and the last call of each place in
  // the code, and SQLite's syncs after the open.
  struct Place {
    std::int64_t first = 0, last = 0;
  };
  std::vector<Place> places;
  std::vector<std::int64_t> sites, sqlite;  // sites: each place's first call
  {
    std::map<std::uint64_t, std::size_t> seen;
    std::set<std::int64_t> owned;
    for (const OwnSync& o : own) {
      owned.insert(o.sync);
      if (auto [it, fresh] = seen.emplace(o.site, places.size()); fresh) {
        places.push_back({o.sync, o.sync});
        sites.push_back(o.sync);
      } else {
        places[it->second].last = o.sync;
      }
    }
    for (std::int64_t n = opening + 1; n <= syncs; ++n)
      if (!owned.contains(n)) sqlite.push_back(n);
  }
  auto pick = [](const std::vector<std::int64_t>& from, std::int64_t n) {
    std::vector<std::int64_t> out;
    for (std::int64_t i : Spread(0, static_cast<std::int64_t>(from.size()) - 1, n))
      out.push_back(from[static_cast<std::size_t>(i)]);
    return out;
  };
  const std::int64_t share = std::max<std::int64_t>(2, cuts / 5);
  // The points by kind, each kind rotating through the tears, and through
  // the folders' changes as names(i) says.
  std::vector<Point> points;
  const auto add = [&](std::vector<Point> kind, Names (*names)(std::size_t)) {
    for (std::size_t i = 0; i < kind.size(); ++i) {
      kind[i].tear = static_cast<Tear>(i % 4);
      kind[i].names = names(i);
      points.push_back(kind[i]);
    }
  };
  const auto rotated = [](std::size_t i) { return static_cast<Names>(i % 3); };
  // Changes a kill left are there to lose only when some folder changes
  // may be undone; those a failed sync left, when all are.
  const auto killed_names = [](std::size_t i) { return i % 3 == 2 ? Names::Any : Names::Synced; };
  const auto failed_names = [](std::size_t) { return Names::Synced; };
  // Syncs and boundaries between operations, from the last back: the last
  // sync and the boundary after the last operation come first, with every
  // unsynced change undone.
  std::vector<Point> kind;
  for (std::int64_t at : Spread(1, syncs, std::max<std::int64_t>(1, cuts * 3 / 10)))
    kind.insert(kind.begin(), {Point::Sync, at});
  add(std::exchange(kind, {}), rotated);
  for (std::int64_t at : Spread(1, ops + 1, share)) kind.insert(kind.begin(), {Point::Between, at});
  add(std::exchange(kind, {}), rotated);
  // Kills: before the first sync from each place in the engines' code (at
  // most a quarter of the budget), then before the open's other syncs, then
  // later ones, a fifth of the budget in all. Killed in the open, the work
  // runs again and is cut between two of its operations; killed later, it
  // is cut at a sync after the reopen.
  std::set<std::int64_t> killed;
  for (std::int64_t k : pick(sites, cuts / 4)) killed.insert(k);
  for (std::int64_t k : Spread(1, opening, share * 2 / 3 - static_cast<std::int64_t>(killed.size()))) killed.insert(k);
  for (std::int64_t k : Spread(opening + 1, syncs, share - static_cast<std::int64_t>(killed.size()))) killed.insert(k);
  for (std::int64_t k : killed) {
    Point p = k <= opening ? Point{Point::Between, draw(2, ops + 1)} : Point{Point::Sync, draw(1, syncs - k + 1)};
    p.killed = k;
    kind.push_back(p);
  }
  add(std::exchange(kind, {}), killed_names);
  // Failed syncs: the first and the last call of every place in the
  // engines' code, whatever the budget (an error ignored at either is lost
  // work or a file left for ever), each cut once the work has run its
  // maintenance pass after it. A failed sync may have made none or all of
  // its changes durable: each is tried both ways, its file's pages dropped
  // and every unsynced folder change undone, then all of them kept.
  t.places = static_cast<std::int64_t>(places.size());
  for (const Place& place : places) {
    std::vector<std::int64_t> calls{place.first};
    if (place.last != place.first) calls.push_back(place.last);
    for (const std::int64_t f : calls) {
      for (const auto& [tear, names] : {std::pair(Tear::Drop, Names::Synced), std::pair(Tear::Keep, Names::Cut)}) {
        Point p{Point::Mended};
        p.failed = f;
        p.tear = tear;
        p.names = names;
        points.push_back(p);
      }
    }
  }
  // And two of SQLite's, cut at a later sync.
  for (std::int64_t f : pick(sqlite, 2)) {
    Point p{Point::Sync, draw(f + 1, syncs + 1)};
    p.failed = f;
    kind.push_back(p);
  }
  add(std::exchange(kind, {}), failed_names);
  // Writes for the rest.
  while (static_cast<std::int64_t>(points.size() + kind.size()) < cuts && writes > 0)
    kind.push_back({Point::Write, draw(1, writes)});
  add(std::exchange(kind, {}), rotated);
  for (std::size_t i = 0; i < points.size(); ++i) {
    Point& p = points[i];
    p.seed = seed * 1000003 + i;
    if (i % 5 == 1 || i % 5 == 3) p.again = -1;
    auto w = make();
    const std::int64_t found = t.found;
    RunAt(dir, *w, p, t);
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
