#include "quernhold/internal/powerloss/layer.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "quernhold/base/format.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/internal/files/sync_hook.h"
#include "quernhold/internal/powerloss/state.h"
#include "quernhold/internal/powerloss/vfs.h"

namespace quernhold::internal::powerloss {

// A file or folder the layer has seen beneath its root. Its descriptor is
// held until the layer goes: the inode stays allocated, so its number names
// it alone, and no descriptor that SQLite's locks hang on is ever closed
// under it.
struct Node {
  int fd = -1;
  bool dir = false;
  mode_t mode = 0;
  std::string durable;                          // a file's contents at its last sync
  std::map<std::string, std::int64_t> entries;  // a folder's entries at its last sync
  std::optional<std::string> at_cut;            // a file's contents at the cut
  // A folder's entries at the cut; none when it was gone from the tree.
  std::optional<std::map<std::string, std::int64_t>> entries_at_cut;
};

using Entries = std::map<std::string, std::int64_t>;

struct Layer::State {
  std::uint64_t serial = 0;
  std::string root;       // as given, cleaned
  std::string real_root;  // with links resolved
  Plan plan;
  std::vector<Node> nodes;  // 0 is the root
  std::map<std::pair<dev_t, ino_t>, std::int64_t> by_inode;
  std::vector<int> spare_fds;  // opened again on a node already known
  std::int64_t syncs = 0;
  std::int64_t writes = 0;
  std::int64_t events = 0;
  std::int64_t failed = 0;              // syncs failed with the power on
  std::vector<OwnSync> own_syncs;  // the syncs that came through the file helpers
  bool cut = false;

  bool Under(std::string_view path) const {
    for (const std::string& r : {root, real_root}) {
      if (path == r || (path.starts_with(r) && path.size() > r.size() && path[r.size()] == '/')) return true;
    }
    return false;
  }
};

namespace {

// Guards the active layer and everything in it: the hooks are called from
// any thread.
std::mutex mu;
Layer::State* active = nullptr;
std::uint64_t last_serial = 0;

// Everything in the file behind fd, read from its start into out, whose
// room is reused: a sync reads its whole file, many times a run.
void ReadAll(int fd, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.clear();
    return;
  }
  out.resize_and_overwrite(static_cast<std::size_t>(st.st_size), [fd](char* p, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd, p + done, n - done, static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    return done;
  });
}

// The node of the open descriptor fd (opened again by the layer when new),
// or -1 when fstat fails.
std::int64_t Adopt(Layer::State& s, int fd, bool keep_fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  const auto key = std::pair(st.st_dev, st.st_ino);
  if (auto it = s.by_inode.find(key); it != s.by_inode.end()) {
    if (keep_fd) s.spare_fds.push_back(fd);
    return it->second;
  }
  int own = fd;
  if (!keep_fd) {
    const std::string proc = Sprintf("/proc/self/fd/%d", fd);
    own = ::open(proc.c_str(), O_RDONLY | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0));
    if (own < 0) return -1;
  }
  Node n;
  n.fd = own;
  n.dir = S_ISDIR(st.st_mode);
  n.mode = st.st_mode & 07777;
  s.nodes.push_back(std::move(n));
  const auto id = static_cast<std::int64_t>(s.nodes.size() - 1);
  s.by_inode.emplace(key, id);
  return id;
}

// The folder's entries as they are now. Files and folders new to the layer
// count as synced empty until they are synced themselves.
Entries List(Layer::State& s, std::int64_t id) {
  const int dfd = s.nodes[id].fd;
  auto names = files::ReadNamesAt(dfd, "");
  if (!names) return {};
  Entries entries;
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    if (auto it = s.by_inode.find(std::pair(st.st_dev, st.st_ino)); it != s.by_inode.end()) {
      entries[name] = it->second;
      continue;
    }
    const int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0));
    if (fd < 0) continue;
    const std::int64_t child = Adopt(s, fd, true);
    if (child >= 0) entries[name] = child;
  }
  return entries;
}

void SyncNode(Layer::State& s, std::int64_t id) {
  if (s.nodes[id].dir) {
    Entries entries = List(s, id);
    s.nodes[id].entries = std::move(entries);
  } else {
    ReadAll(s.nodes[id].fd, s.nodes[id].durable);
  }
}

// What every folder lists now, from the root down, and what every file
// holds now, is what the changes since their syncs may have made of them.
void CutNow(Layer::State& s) {
  if (s.cut) return;
  s.cut = true;
  std::vector<std::int64_t> todo{0};
  std::set<std::int64_t> seen{0};
  while (!todo.empty()) {
    const std::int64_t id = todo.back();
    todo.pop_back();
    Entries entries = List(s, id);  // may add nodes
    for (const auto& [name, child] : entries)
      if (s.nodes[child].dir && seen.insert(child).second) todo.push_back(child);
    s.nodes[id].entries_at_cut = std::move(entries);
  }
  for (Node& n : s.nodes) {
    if (n.dir) continue;
    if (!n.at_cut) n.at_cut.emplace();
    ReadAll(n.fd, *n.at_cut);
  }
}

// Counts a sync or a write, cutting when it is the planned one: 0, or EIO
// when the power is cut or the plan fails this sync.
int Event(Layer::State& s, bool sync) {
  const std::int64_t n = sync ? ++s.syncs : ++s.writes;
  const std::int64_t e = ++s.events;
  if (!s.cut && (n == (sync ? s.plan.at_sync : s.plan.at_write) || e == s.plan.at_event)) CutNow(s);
  if (s.cut) return EIO;
  if (sync && n == s.plan.fail_sync) {
    s.failed++;
    return EIO;
  }
  return 0;
}

// One changed entry: the name in a folder, what it named at the folder's
// last sync and at the cut (-1: nothing).
struct Change {
  std::int64_t dir = 0;
  std::string name;
  std::int64_t was = -1, now = -1;
};

// Decides which changes to the folders' entries last, and gives every
// folder the entries it is found with. Changes that name a common file or
// folder form one group and are kept or undone together: a rename's two
// names, a rename over another file and that file's other names.
std::vector<Entries> DecideNames(const Layer::State& s, std::mt19937_64& rng, Counts& counts) {
  std::vector<Change> changes;
  for (std::size_t d = 0; d < s.nodes.size(); ++d) {
    const Node& n = s.nodes[d];
    if (!n.dir) continue;
    static const Entries kNone;
    const Entries& was = n.entries;
    const Entries& now = n.entries_at_cut ? *n.entries_at_cut : kNone;
    auto w = was.begin();
    auto c = now.begin();
    while (w != was.end() || c != now.end()) {
      Change ch{.dir = static_cast<std::int64_t>(d)};
      if (c == now.end() || (w != was.end() && w->first < c->first)) {
        ch.name = w->first, ch.was = w->second;
        ++w;
      } else if (w == was.end() || c->first < w->first) {
        ch.name = c->first, ch.now = c->second;
        ++c;
      } else {
        ch.name = w->first, ch.was = w->second, ch.now = c->second;
        ++w, ++c;
      }
      if (ch.was != ch.now) changes.push_back(std::move(ch));
    }
  }
  // Union-find over the changes, joined through the nodes they name.
  std::vector<std::size_t> parent(changes.size());
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  auto root = [&](std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  std::map<std::int64_t, std::size_t> first;  // node -> a change naming it
  for (std::size_t i = 0; i < changes.size(); ++i) {
    for (std::int64_t node : {changes[i].was, changes[i].now}) {
      if (node < 0) continue;
      auto [it, fresh] = first.emplace(node, i);
      if (!fresh) parent[root(i)] = root(it->second);
    }
  }
  std::map<std::size_t, bool> kept;  // group -> whether its changes last
  std::vector<Entries> out(s.nodes.size());
  for (std::size_t d = 0; d < s.nodes.size(); ++d) out[d] = s.nodes[d].entries;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const std::size_t g = root(i);
    auto it = kept.find(g);
    if (it == kept.end()) {
      bool keep = false;
      switch (s.plan.names) {
        case Names::Synced:
          break;
        case Names::Cut:
          keep = true;
          break;
        case Names::Any:
          keep = std::bernoulli_distribution(0.5)(rng);
          break;
      }
      it = kept.emplace(g, keep).first;
    }
    counts.changed_names++;
    if (!it->second) continue;
    counts.kept_names++;
    const Change& ch = changes[i];
    if (ch.now < 0) {
      out[ch.dir].erase(ch.name);
    } else {
      out[ch.dir][ch.name] = ch.now;
    }
  }
  return out;
}

// Where a sync comes from: a hash of the return addresses on the stack.
std::uint64_t Site() {
  void* frames[32];
  const int n = ::backtrace(frames, 32);
  std::uint64_t h = 14695981039346656037ULL;
  for (int i = 0; i < n; ++i) {
    h ^= reinterpret_cast<std::uintptr_t>(frames[i]);
    h *= 1099511628211ULL;
  }
  return h;
}

int FilesHook(int fd) {
  std::lock_guard lock(mu);
  if (active == nullptr) return -1;
  Layer::State& s = *active;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  std::int64_t id = -1;
  if (auto it = s.by_inode.find(std::pair(st.st_dev, st.st_ino)); it != s.by_inode.end()) {
    id = it->second;
  } else {
    char buf[PATH_MAX];
    const std::string proc = Sprintf("/proc/self/fd/%d", fd);
    const ssize_t len = ::readlink(proc.c_str(), buf, sizeof buf - 1);
    if (len <= 0 || !s.Under(std::string_view(buf, static_cast<std::size_t>(len)))) return -1;
    id = Adopt(s, fd, false);
    if (id < 0) return -1;
  }
  const int rc = Event(s, true);
  s.own_syncs.push_back({s.syncs, Site()});
  if (rc != 0) return rc;
  SyncNode(s, id);
  return 0;
}

// The tree's folder id rebuilt at path as found after the cut, with the
// entries names gives each folder.
Error Rebuild(Layer::State& s, const std::vector<Entries>& names, std::int64_t id, const std::string& path,
              std::mt19937_64& rng, Counts& counts, std::map<std::int64_t, std::string>& written,
              std::set<std::int64_t>& on_path) {
  if (!on_path.insert(id).second) return {};  // a folder inside itself: once is enough
  for (const auto& [name, child] : names[id]) {
    const std::string p = path + "/" + name;
    Node& n = s.nodes[child];
    if (n.dir) {
      if (::mkdir(p.c_str(), n.mode) != 0) return files::PathError("mkdir", p, errno);
      if (Error err = Rebuild(s, names, child, p, rng, counts, written, on_path)) return err;
      continue;
    }
    counts.files++;
    if (auto it = written.find(child); it != written.end()) {
      if (::link(it->second.c_str(), p.c_str()) != 0) return files::PathError("link", p, errno);
      continue;
    }
    written.emplace(child, p);
    // The pages that differ between the synced contents and those at the
    // cut, in file order; the tear keeps some of them.
    const std::string& was = n.durable;
    const std::string& now = n.at_cut ? *n.at_cut : n.durable;
    std::vector<std::size_t> pages;
    const std::size_t len = std::max(was.size(), now.size());
    for (std::size_t off = 0; off < len; off += kPage) {
      const auto a = off < was.size() ? std::string_view(was).substr(off, kPage) : std::string_view();
      const auto b = off < now.size() ? std::string_view(now).substr(off, kPage) : std::string_view();
      if (a != b) pages.push_back(off);
    }
    std::vector<bool> kept(pages.size(), false);
    switch (s.plan.tear) {
      case Tear::Drop:
        break;
      case Tear::Keep:
        kept.assign(pages.size(), true);
        break;
      case Tear::Prefix: {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(0, pages.size())(rng);
        for (std::size_t i = 0; i < n; ++i) kept[i] = true;
        break;
      }
      case Tear::Scatter:
        for (std::size_t i = 0; i < pages.size(); ++i) kept[i] = std::bernoulli_distribution(0.5)(rng);
        break;
    }
    const auto keep = static_cast<std::size_t>(std::count(kept.begin(), kept.end(), true));
    std::string out;
    if (keep == pages.size()) {
      out = now;
    } else {
      // A page past the synced end that is kept after a dropped one leaves
      // a hole, read as zeros.
      out = was;
      for (std::size_t i = 0; i < pages.size(); ++i) {
        if (!kept[i]) continue;
        const std::size_t off = pages[i];
        const auto b = off < now.size() ? std::string_view(now).substr(off, kPage) : std::string_view();
        if (out.size() < off + b.size()) out.resize(off + b.size());
        out.replace(off, b.size(), b);
      }
    }
    if (!pages.empty()) {
      counts.unsynced_files++;
      if (keep > 0 && keep < pages.size()) counts.torn_files++;
      counts.kept_pages += static_cast<std::int64_t>(keep);
      counts.dropped_pages += static_cast<std::int64_t>(pages.size() - keep);
    }
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, n.mode);
    if (fd < 0) return files::PathError("open", p, errno);
    Error err = files::WriteAll(fd, out, p);
    ::close(fd);
    if (err) return err;
  }
  on_path.erase(id);
  return {};
}

// Takes the files and folders of a rebuilt tree as the nodes they were
// rebuilt from, so that the layer watches them under their old numbers:
// what each held at its last sync stays what the disk holds.
Error Readopt(Layer::State& s, const std::vector<Entries>& names) {
  std::map<std::pair<dev_t, ino_t>, std::int64_t> by_inode;
  struct stat st {};
  if (::fstat(s.nodes[0].fd, &st) != 0) return files::PathError("stat", s.root, errno);
  by_inode.emplace(std::pair(st.st_dev, st.st_ino), 0);
  std::set<std::int64_t> taken{0};
  std::vector<std::pair<std::int64_t, std::string>> todo{{0, s.root}};
  while (!todo.empty()) {
    const auto [id, path] = todo.back();
    todo.pop_back();
    for (const auto& [name, child] : names[id]) {
      if (!taken.insert(child).second) continue;  // a second name of a file
      const std::string p = path + "/" + name;
      Node& n = s.nodes[child];
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (n.dir ? O_DIRECTORY : 0));
      if (fd < 0 || ::fstat(fd, &st) != 0) {
        const int code = errno;
        if (fd >= 0) ::close(fd);
        return files::PathError("open", p, code);
      }
      ::close(n.fd);  // the old file, gone from the tree
      n.fd = fd;
      by_inode.emplace(std::pair(st.st_dev, st.st_ino), child);
      if (n.dir) todo.emplace_back(child, p);
    }
  }
  // Nodes left out are gone from the tree; each keeps its descriptor, so no
  // new file takes its inode's number.
  s.by_inode = std::move(by_inode);
  return {};
}

}  // namespace

namespace detail {

Tracked Track(const char* path) {
  std::lock_guard lock(mu);
  if (active == nullptr || path == nullptr || !active->Under(path)) return {};
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const std::int64_t id = Adopt(*active, fd, true);
  if (id < 0) {
    active->spare_fds.push_back(fd);
    return {};
  }
  return {active->serial, id};
}

int SyncTracked(const Tracked& t) {
  std::lock_guard lock(mu);
  if (active == nullptr || active->serial != t.layer) return -1;
  if (const int rc = Event(*active, true)) return rc;
  SyncNode(*active, t.node);
  return 0;
}

int SyncFolderOf(const char* path) {
  std::lock_guard lock(mu);
  if (active == nullptr || !active->Under(path)) return -1;
  const std::string dir = files::Dir(path);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const std::int64_t id = Adopt(*active, fd, false);
  ::close(fd);
  if (id < 0) return EIO;
  if (const int rc = Event(*active, true)) return rc;
  SyncNode(*active, id);
  return 0;
}

bool Write(const Tracked& t) {
  std::lock_guard lock(mu);
  if (active == nullptr || active->serial != t.layer) return true;
  return Event(*active, false) == 0;
}

bool CutFor(const Tracked& t) {
  std::lock_guard lock(mu);
  return active != nullptr && active->serial == t.layer && active->cut;
}

bool CutAt(const char* path) {
  std::lock_guard lock(mu);
  return active != nullptr && active->Under(path) && active->cut;
}

}  // namespace detail

Layer::Layer(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}

Result<std::unique_ptr<Layer>> Layer::Start(const std::string& root, Plan plan) {
  InstallVfs();
  auto s = std::make_unique<State>();
  s->root = files::Clean(root);
  char real[PATH_MAX];
  if (::realpath(s->root.c_str(), real) == nullptr) return Fail(files::PathError("realpath", root, errno));
  s->real_root = real;
  s->plan = plan;
  const int fd = ::open(s->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(files::PathError("open", root, errno));
  std::lock_guard lock(mu);
  if (active != nullptr) {
    ::close(fd);
    return Fail(Error::New("powerloss: a layer is active already"));
  }
  Adopt(*s, fd, true);
  // Everything there now is on the disk: walk the tree, folders first.
  for (std::size_t i = 0; i < s->nodes.size(); ++i) SyncNode(*s, static_cast<std::int64_t>(i));
  s->serial = ++last_serial;
  active = s.get();
  files::SetSyncHook(FilesHook);
  return std::unique_ptr<Layer>(new Layer(std::move(s)));
}

Layer::~Layer() {
  {
    std::lock_guard lock(mu);
    if (active == state_.get()) {
      files::SetSyncHook(nullptr);
      active = nullptr;
    }
  }
  for (const Node& n : state_->nodes) ::close(n.fd);
  for (int fd : state_->spare_fds) ::close(fd);
}

void Layer::Cut() {
  std::lock_guard lock(mu);
  CutNow(*state_);
}

bool Layer::cut() const {
  std::lock_guard lock(mu);
  return state_->cut;
}

std::int64_t Layer::syncs() const {
  std::lock_guard lock(mu);
  return state_->syncs;
}

std::int64_t Layer::writes() const {
  std::lock_guard lock(mu);
  return state_->writes;
}

std::int64_t Layer::events() const {
  std::lock_guard lock(mu);
  return state_->events;
}

std::vector<OwnSync> Layer::own_syncs() const {
  std::lock_guard lock(mu);
  return state_->own_syncs;
}

std::int64_t Layer::failed() const {
  std::lock_guard lock(mu);
  return state_->failed;
}

Result<Counts> Layer::Restore() {
  std::lock_guard lock(mu);
  State& s = *state_;
  CutNow(s);
  if (Error err = files::RemoveContents(s.root)) return Fail(err);
  Counts counts;
  std::mt19937_64 rng(s.plan.seed);
  const std::vector<Entries> names = DecideNames(s, rng, counts);
  std::map<std::int64_t, std::string> written;
  std::set<std::int64_t> on_path;
  if (Error err = Rebuild(s, names, 0, s.root, rng, counts, written, on_path)) return Fail(err);
  return counts;
}

Result<Counts> Layer::Revive(Plan next) {
  std::lock_guard lock(mu);
  State& s = *state_;
  CutNow(s);
  if (Error err = files::RemoveContents(s.root)) return Fail(err);
  // Everything as it was at the cut: every page and every folder change
  // kept, and the synced state left as it is.
  Counts counts;
  std::mt19937_64 rng(s.plan.seed);
  s.plan.tear = Tear::Keep;
  s.plan.names = Names::Cut;
  const std::vector<Entries> names = DecideNames(s, rng, counts);
  std::map<std::int64_t, std::string> written;
  std::set<std::int64_t> on_path;
  Error err = Rebuild(s, names, 0, s.root, rng, counts, written, on_path);
  if (!err) err = Readopt(s, names);
  s.plan = next;
  s.cut = false;
  s.syncs = s.writes = s.events = s.failed = 0;
  s.own_syncs.clear();
  for (Node& n : s.nodes) {
    n.at_cut.reset();
    n.entries_at_cut.reset();
  }
  if (err) return Fail(err);
  return counts;
}

}  // namespace quernhold::internal::powerloss
