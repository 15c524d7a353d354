// Backup and restore under power cuts: kv sets on a live store, backups of
// it written into archive files as the command writes them, into a folder
// made as a user makes one (never synced), and restores of the latest
// archive into new folders. An acknowledged backup restores to the
// values it saw; an acknowledged restore opens with them. A backup in
// flight left its archive whole or not at all; a restore in flight left
// only whole files under their own names (".partial" files aside).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "quernhold/backup/backup.h"
#include "quernhold/base/format.h"
#include "quernhold/base/io.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/internal/powerloss/cut_test_util.h"
#include "quernhold/kv/kv.h"
#include "quernhold/store.h"

namespace quernhold::internal::powerloss {
namespace {

namespace fs = std::filesystem;

using Values = std::map<std::string, std::string>;

// A store with kv open on it.
struct Opened {
  std::unique_ptr<::quernhold::Store> store;
  std::shared_ptr<kv::Store> kv;
  kv::Bucket<std::string> bucket;

  Error Open(const Context& ctx, const std::string& dir) {
    auto s = ::quernhold::Open(ctx, dir, {.Manual = true});
    if (!s) return s.error();
    store = std::move(*s);
    auto k = kv::Open(ctx, *store);
    if (!k) return k.error();
    kv = std::move(*k);
    auto b = kv::OpenBucket<std::string>(ctx, *kv, "b");
    if (!b) return b.error();
    bucket = *b;
    return {};
  }
  void Close(const Context& ctx) {
    bucket = {};
    if (store) (void)store->Close(ctx);  // after a cut it fails: expected
    kv.reset();
    store.reset();
  }
  Result<Values> All(const Context& ctx) {
    Values out;
    Error err = bucket.All(ctx, [&](const kv::Entry<std::string>& e) {
      out[e.Key] = e.Value;
      return true;
    });
    if (err) return Fail(err);
    return out;
  }
};

class BackupWork final : public Workload {
 public:
  int ops() const override { return 16; }

  Error Open(const std::string& dir) override {
    dir_ = dir;
    for (const char* folder : {"archives", "restores"})
      if (Error err = files::MkdirAll(dir + "/" + folder, 0750)) return err;
    return live_.Open(ctx_, dir + "/live/store");
  }

  // Sets and backups; a restore would find its folder filled.
  bool Repeats(int i) const override { return i % 4 != 3; }

  Error Do(int i) override {
    switch (i % 4) {
      case 2:
        return Backup(Archive(i));
      case 3:
        return Restore(Archive(i - 1), Restored(i));
      default:
        return live_.bucket.Set(ctx_, Sprintf("k%d", i), Value(i));
    }
  }

  void Close() override { live_.Close(ctx_); }

  void Check(int acked, bool in_flight, Tally& t) override {
    t.checked += acked;
    if (in_flight && acked % 4 == 2) CheckBackupInFlight(acked, t);
    if (in_flight && acked % 4 == 3) CheckRestoreInFlight(acked, t);
    const auto want = State(acked);
    auto got = live_.All(ctx_);
    if (!got) return t.Fault("live store: " + got.error().Text());
    Compare(*got, want, State(acked + 1), t);
    // A backup's snapshot folder that outlived the cut went when the store
    // opened again.
    std::error_code ec;
    for (fs::directory_iterator it(dir_ + "/live/store", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->path().filename().string().starts_with(".snapshot-")) t.Fault("left behind: " + it->path().string());
    if (ec) t.Fault("store folder: " + ec.message());
    for (int i = 0; i < acked; ++i) {
      if (i % 4 == 2) {  // the archive restores, elsewhere, to what it saw
        const std::string dir = Sprintf("%s/check-%d", dir_, i);
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (Error err = Restore(Archive(i), dir)) {
          t.lost++;
          t.Fault(Sprintf("archive %d: %s", i, err.Text()));
          continue;
        }
        CheckStore(dir, State(i), t);
      } else if (i % 4 == 3) {
        CheckStore(Restored(i), State(i - 1), t);
      }
    }
  }

  // Writes name under the target of restore i, as a restore in flight might
  // have left it: a state no run of the operations makes, for the check's
  // own test.
  Error LeaveInRestore(int i, const std::string& name, std::string_view bytes) {
    const std::string path = Restored(i) + "/" + name;
    if (Error err = files::MkdirAll(files::Dir(path), 0750)) return err;
    auto f = files::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!f) return f.error();
    return Join({files::WriteAll(f->fd(), bytes, path), f->Close()});
  }

 private:
  static std::string Value(int i) { return std::string(1 + (i * 2777) % 9000, static_cast<char>('A' + i)); }

  // Backup i was in flight: its archive, if there, restores to what it saw.
  void CheckBackupInFlight(int i, Tally& t) {
    const std::string archive = Archive(i);
    if (!fs::exists(archive)) return;
    const std::string dir = Sprintf("%s/check-%d", dir_, i);
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (Error err = Restore(archive, dir)) {
      t.torn++;
      t.Fault(Sprintf("archive %d, in flight, is there but does not restore: %s", i, err.Text()));
      return;
    }
    CheckStore(dir, State(i), t);
  }

  // Restore i was in flight: every file in its target but a ".partial" one
  // is the whole file that restore writes there.
  void CheckRestoreInFlight(int i, Tally& t) {
    const std::string target = Restored(i);
    if (!fs::exists(target)) return;
    const std::string whole = Sprintf("%s/whole-%d", dir_, i);
    std::error_code ec;
    fs::remove_all(whole, ec);
    if (Error err = Restore(Archive(i - 1), whole)) {
      t.Fault(Sprintf("restore %d, in flight: its archive does not restore: %s", i, err.Text()));
      return;
    }
    for (fs::recursive_directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file() || it->path().string().ends_with(".partial")) continue;
      const std::string rel = fs::relative(it->path(), target).string();
      if (Slurp(it->path().string()) != Slurp(whole + "/" + rel) || !fs::exists(whole + "/" + rel)) {
        t.torn++;
        t.Fault(Sprintf("restore %d, in flight, left %s not whole", i, rel));
      }
    }
    if (ec) t.Fault(target + ": " + ec.message());
  }
  static std::string Slurp(const std::string& path) {
    std::string out;
    auto f = files::File::Open(path, O_RDONLY);
    if (!f) return out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(f->fd(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    (void)f->Close();  // read only: nothing to lose
    return out;
  }

  // The live store's values after operations [0, n).
  Values State(int n) const {
    Values out;
    for (int i = 0; i < n && i < ops(); ++i) {
      if (i % 4 < 2) out[Sprintf("k%d", i)] = Value(i);
    }
    return out;
  }
  static void Compare(const Values& got, const Values& want, const Values& maybe, Tally& t) {
    if (got == want || got == maybe) return;
    t.Fault(Sprintf("%d values, want %d", got.size(), want.size()));
    for (const auto& [k, v] : want) {
      auto it = got.find(k);
      if (it == got.end()) t.lost++;
      else if (it->second != v) t.torn++;
    }
    if (got.size() > maybe.size()) t.torn++;
  }
  void CheckStore(const std::string& dir, const Values& want, Tally& t) {
    Opened o;
    if (Error err = o.Open(ctx_, dir)) {
      t.lost++;
      t.Fault(dir + ": " + err.Text());
      o.Close(ctx_);
      return;
    }
    auto got = o.All(ctx_);
    if (!got) {
      t.Fault(dir + ": " + got.error().Text());
    } else {
      Compare(*got, want, want, t);
    }
    o.Close(ctx_);
  }

  std::string Archive(int i) const { return Sprintf("%s/archives/archive-%d.zip", dir_, i); }
  std::string Restored(int i) const { return Sprintf("%s/restores/restored-%d", dir_, i); }

  Error Backup(const std::string& target) {
    auto snap = live_.store->Snapshot(ctx_);
    if (!snap) return snap.error();
    auto written = backup::WriteArchive(target, [&](Writer& w) {
      return backup::WriteSnapshot(ctx_, snap->dir, snap->files, w, Time::UnixMilli(1'700'000'000'000));
    });
    return Join({written ? Error() : written.error(), files::RemoveAll(snap->dir)});
  }

  Error Restore(const std::string& archive, const std::string& dir) {
    auto f = files::File::Open(archive, O_RDONLY);
    if (!f) return f.error();
    struct stat st {};
    if (::fstat(f->fd(), &st) != 0) return files::PathError("stat", archive, errno);
    files::FileReaderAt r(f->fd());
    return backup::Restore(ctx_, dir, r, st.st_size);
  }

  std::string dir_;
  Context ctx_;
  Opened live_;
};

TEST(PowerCut, BackupAndRestore) {
  DriveAndReport("backup", [] { return std::make_unique<BackupWork>(); }, 20);
}

// The check judges a restore in flight: a file under its own name that is
// not the whole file is a fault; a ".partial" one is not.
TEST(PowerCut, BackupCheckJudgesARestoreInFlight) {
  testutil::TempDir tmp;
  BackupWork w;
  ASSERT_FALSE(w.Open(tmp.Join("run")));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(w.Do(i)) << i;  // two sets and a backup
  ASSERT_FALSE(w.LeaveInRestore(3, "kv.db.partial", "anything"));
  ASSERT_FALSE(w.LeaveInRestore(3, "kv.db", "SQLite format 3"));
  w.Close();
  ASSERT_FALSE(w.Open(tmp.Join("run")));
  Tally t;
  w.Check(3, true, t);  // operation 3, the restore of archive 2, in flight
  w.Close();
  EXPECT_EQ(t.lost, 0);
  EXPECT_EQ(t.torn, 1);
  ASSERT_EQ(t.faults.size(), 1u);
  EXPECT_EQ(t.faults[0], "restore 3, in flight, left kv.db not whole");
}

}  // namespace

std::unique_ptr<Workload> MakeBackupWork() { return std::make_unique<BackupWork>(); }

}  // namespace quernhold::internal::powerloss
