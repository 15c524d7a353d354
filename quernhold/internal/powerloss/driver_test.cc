// The driver finds an error that a place in the code ignores, wherever that
// place stands among the others and whichever of its calls is the one that
// shows it.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "quernhold/base/format.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/internal/powerloss/cut_test_util.h"

namespace quernhold::internal::powerloss {
namespace {

// Work on one file "f", its name made durable by the open: each operation
// writes its value over the file in `steps` steps, each synced from one
// place in the code, whose error the work returns or, when `ignore`,
// drops. An acknowledged operation's value must be read back.
class OneFile final : public Workload {
 public:
  OneFile(int ops, int steps, bool ignore) : ops_(ops), steps_(steps), ignore_(ignore) {}

  int ops() const override { return ops_; }

  Error Open(const std::string& dir) override {
    path_ = dir + "/f";
    auto f = files::File::Open(path_, O_RDWR | O_CREAT, 0600);
    if (!f) return f.error();
    file_ = std::move(*f);
    return files::SyncDir(dir);
  }

  Error Do(int i) override {
    for (int k = 0; k < steps_; ++k) {
      const std::string v = Value(i, k);
      if (::pwrite(file_.fd(), v.data(), v.size(), 0) != static_cast<ssize_t>(v.size()))
        return files::PathError("write", path_, errno);
      Error synced = file_.Sync();
      if (ignore_) (void)synced;  // the fault under test
      else if (synced) return synced;
    }
    return {};
  }

  void Close() override { (void)file_.Close(); }  // nothing written that is not synced or in question

  void Check(int acked, bool in_flight, Tally& t) override {
    t.checked += acked;
    // An operation in flight may have left any of its steps, or torn them.
    if (acked == 0 || in_flight) return;
    std::string got(Value(0, 0).size(), '\0');
    const ssize_t n = ::pread(file_.fd(), got.data(), got.size(), 0);
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (got == Value(acked - 1, steps_ - 1)) return;
    t.lost++;
    t.Fault(Sprintf("f does not hold operation %d's value", acked - 1));
  }

 private:
  // Step k of operation i: one page's worth, the same length for all.
  static std::string Value(int i, int k) { return std::string(100, static_cast<char>('a' + i * 4 + k)); }

  const int ops_, steps_;
  const bool ignore_;
  std::string path_;
  files::File file_;
};

TEST(DriverTest, AnIgnoredSyncErrorIsFoundAtEveryPlace) {
  struct Case {
    const char* what;
    int ops, steps;
    bool ignore;
  };
  const Case cases[] = {
      // A later step's sync makes the first call's writes durable: only a
      // failure at the place's last call loses a value.
      {"ignored, seen only at the place's last call", 3, 2, true},
      // The place's one call comes second, after the open's: its writes
      // are lost only when a failed sync's pages are dropped.
      {"ignored, at the second place of two", 1, 1, true},
      {"returned, at a place called twice an operation", 3, 2, false},
      {"returned, at the second place of two", 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir tmp;
    const Tally t = Drive(tmp.path(), [&] { return std::make_unique<OneFile>(c.ops, c.steps, c.ignore); }, 12);
    EXPECT_GT(t.cuts, 0);
    EXPECT_EQ(t.places, 2);
    if (c.ignore) {
      EXPECT_GT(t.lost, 0);
    } else {
      EXPECT_EQ(t.lost + t.torn, 0);
      for (const std::string& f : t.faults) ADD_FAILURE() << f;
    }
  }
}

}  // namespace
}  // namespace quernhold::internal::powerloss
