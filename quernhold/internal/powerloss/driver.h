// The driver of power-cut runs: runs one engine's work on a fresh store
// under a Layer, cuts the power at a chosen point (a sync, a SQLite write,
// or between two operations), puts the tree back as the disk would hold
// it, reopens the store and has the work check what came back.
//
// The points: one run without a cut counts the syncs and writes; then
// every sync boundary and every boundary between operations, the last sync
// and the one after the last operation first (each evenly sampled when
// there are more than the budget's share), and random writes. Some points
// start from the tree a killed process left: a run of the work killed
// before a sync (the first from each place in the engines' code that
// syncs, the open's, later ones), its changes there to read and only what
// it synced on the disk; the work then runs again on that tree, and the
// power goes. Some fail one sync with the power on: the first and the last
// call of every place in the engines' code, whatever the budget, each once
// with all it should have made durable lost and once with all of it kept;
// and two of SQLite's. The work goes on and the power goes later. Elsewhere
// tears rotate through Drop, Keep, Prefix and Scatter, the folders' changes
// through Synced, Cut and Any. Some points cut a second time, while the
// store reopens after the first cut and runs its first maintenance pass:
// recovery must itself survive a cut.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quernhold/base/errors.h"
#include "quernhold/internal/powerloss/layer.h"

namespace quernhold::internal::powerloss {

// What the runs of one engine found.
struct Tally {
  std::int64_t cuts = 0;
  std::int64_t checked = 0;  // acknowledged operations checked after a cut
  std::int64_t lost = 0;     // acknowledged and gone
  std::int64_t torn = 0;     // there in part, or not as written
  std::int64_t files_torn = 0;      // files the layer tore (a prefix of their unsynced pages kept)
  std::int64_t pages_dropped = 0;   // unsynced pages the layer dropped
  std::int64_t names_kept = 0;      // unsynced folder changes the layer kept
  std::int64_t recuts = 0;          // second cuts, during the recovery
  std::int64_t killed = 0;          // runs started from the tree a killed run left
  std::int64_t left = 0;            // unsynced files and folder changes the killed runs left
  std::int64_t failed_syncs = 0;    // syncs failed with the power on
  std::int64_t places = 0;          // places in the engines' code that sync, each failed at its first and last call
  std::map<std::string, std::int64_t> phases;  // where the cuts landed, first and second
  std::vector<std::string> faults;  // what went wrong, with its cut point
  std::int64_t found = 0;           // faults, all of them (only the first few are kept)
  std::int64_t failed = 0;          // runs that found a fault
  std::int64_t first_failed = 0;    // the first of them, counting runs from 1

  // Notes a fault (the first few are kept in full).
  void Fault(std::string what);
  // Adds what a Restore tore, dropped and kept.
  void Restored(const Counts& c);
};

// One engine's work. The same object runs, is cut, and checks: it keeps
// what its operations were.
class Workload {
 public:
  virtual ~Workload() = default;
  // The number of operations.
  virtual int ops() const = 0;
  // Opens the store in the folder dir (the layer's root) and the engine on
  // it.
  virtual Error Open(const std::string& dir) = 0;
  // Operation i (from 0); its error ends the run.
  virtual Error Do(int i) = 0;
  // Closes what Open opened (after a cut its errors are expected: ignored).
  virtual void Close() = 0;
  // The first maintenance pass after a reopen (none by default); its error
  // with the power on is a fault.
  virtual Error Maintain() { return {}; }
  // Whether operation i, left in flight by a killed run, may simply run
  // again: whether or not the killed try took effect, running it leaves
  // the state the operations check (a set, a put, a maintenance pass).
  virtual bool Repeats(int) const { return false; }
  // Once reopened after the cut: operations [0, acked) were acknowledged
  // and must all be there; operation `acked` was in flight when in_flight,
  // and must be wholly there or wholly gone. Adds to t.checked and t.lost
  // or t.torn, and t.Fault for anything else found wrong.
  virtual void Check(int acked, bool in_flight, Tally& t) = 0;
};

// A cut point; `at` counts from 1: the cut comes as the at-th sync or
// SQLite write comes, before it, or before operation at - 1 (ops + 1: after
// the last operation, before the close). A Mended point cuts once the work
// has run its maintenance pass after the operation in which the failed sync
// came (the first operation, when it came in the open).
struct Point {
  enum Kind { Sync, Write, Between, Mended } kind = Sync;
  std::int64_t at = 0;
  Tear tear = Tear::Drop;
  Names names = Names::Synced;
  std::uint64_t seed = 1;
  // A second cut while the store reopens and runs its first maintenance
  // pass: at this event (syncs and SQLite writes together, from 1); -1:
  // one drawn from the seed among those a pass without a cut makes; 0: none.
  std::int64_t again = 0;
  // A run of the work before this one, killed as its killed-th sync came
  // (from 1; 0: none). The run at the point starts from the tree it left,
  // every change there to read and on the disk only what it synced; its
  // syncs, writes and events count from there. A run killed in its open
  // is run again whole, one killed in an operation the work may repeat goes
  // on from that operation, and any other only reopens the store and runs
  // its first maintenance pass.
  std::int64_t killed = 0;
  // The sync that fails with the power on (from 1; 0: none). The work goes
  // on; an operation that fails with it counts as in flight and is the
  // last: the work then runs its maintenance pass and closes.
  std::int64_t failed = 0;
  std::string Text() const;
};

// Changes an earlier process made in the run's folder and never synced:
// made under the layer before the work runs.
using Prior = std::function<Error(const std::string& dir)>;

// The cut budget per engine: QH_POWERLOSS_CUTS when set, else ci.
int CutBudget(int ci);

// Runs the work of make() without a cut and then once per point (about
// `cuts` of them, more when the failed syncs of every place in the
// engines' code need more), each in a fresh store directory beneath tmp.
Tally Drive(const std::string& tmp, const std::function<std::unique_ptr<Workload>()>& make, int cuts,
            std::uint64_t seed = 1);

// One run at one point in a fresh folder dir, the layer's root, for a fault
// kept as a test; prior, when given, leaves its changes there first.
void RunAt(const std::string& dir, Workload& w, const Point& p, Tally& t, const Prior& prior = {});

// The answer of "PRAGMA integrity_check" on the SQLite file at path through
// a connection of its own: "ok" when sound.
std::string IntegrityOf(const std::string& path);

}  // namespace quernhold::internal::powerloss
