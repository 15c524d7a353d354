// What an earlier process left: folders an open made and never made
// durable, because the process died before it synced their parents. A later
// open finds them there; whatever it then acknowledges must outlive a power
// cut, so it must make them durable itself.
#include <string>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/internal/powerloss/cut_test_util.h"

namespace quernhold::internal::powerloss {
namespace {

TEST(PowerCut, FoldersAnEarlierOpenLeftUnsyncedOutliveTheCut) {
  struct Case {
    const char* engine;
    std::unique_ptr<Workload> (*make)();
    std::vector<std::string> left;  // made in this order and never synced, below the run's folder
    std::vector<std::string> made;  // made durably before them
    int ops = 0;                    // the operations before the cut; 0: all
  };
  const Case cases[] = {
      {"kv", MakeKvWork, {"store"}},
      {"jobs", MakeJobsWork, {"store"}},
      {"records", MakeRecordsWork, {"store"}},
      {"metrics", MakeMetricsWork, {"store"}},
      {"sql", MakeSqlWork, {"store"}},
      {"sql", MakeSqlWork, {"store/sql"}, {"store"}},
      {"blobs", MakeBlobsWork, {"store"}},
      {"blobs",
       MakeBlobsWork,
       {"store/blobs", "store/blobs/objects", "store/blobs/uploads", "store/blobs/objects/0"},
       {"store"}},
      // The live store, an archive's folder, a restore's target: each cut
      // before a later operation syncs the folder above it for its own ends.
      {"backup", MakeBackupWork, {"live/store"}, {"live"}, 3},
      {"backup", MakeBackupWork, {"archives"}, {"live/store", "restores"}, 3},
      {"backup", MakeBackupWork, {"restores/restored-3"}, {"live/store", "archives", "restores"}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("%s, left unsynced: %s", c.engine, c.left.front()));
    testutil::TempDir tmp;
    Tally t;
    auto w = c.make();
    // The folders made are durable; those left are there to find, and gone
    // at the cut unless the work made them durable.
    const Prior prior = [&](const std::string& dir) -> Error {
      for (const std::string& f : c.made)
        if (Error err = files::MkdirAllDurable(files::Join(dir, f), 0750)) return err;
      for (const std::string& f : c.left)
        if (Error err = files::MkdirAll(files::Join(dir, f), 0750)) return err;
      return {};
    };
    // The power goes after the operations, every folder change since the
    // last syncs undone.
    const int ops = c.ops > 0 ? c.ops : w->ops();
    RunAt(tmp.Join("run"), *w, {.kind = Point::Between, .at = ops + 1, .tear = Tear::Drop}, t, prior);
    EXPECT_EQ(t.checked, ops);
    EXPECT_EQ(t.lost + t.torn, 0);
    for (const std::string& f : t.faults) ADD_FAILURE() << f;
  }
}

}  // namespace
}  // namespace quernhold::internal::powerloss
