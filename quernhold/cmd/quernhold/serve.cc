// quernhold serve: holds one store directory and serves it, privately on
// standard input and output (--stdio), as the directory's shared sidecar
// (--local), on a remote endpoint (--listen), or in the foreground with a
// banner until Ctrl+C.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "quernhold/base/format.h"
#include "quernhold/base/log.h"
#include "quernhold/base/sync.h"
#include "quernhold/cmd/quernhold/cli.h"
#include "quernhold/internal/files/files.h"
#include "quernhold/records/handler.h"
#include "quernhold/server/clock.h"
#include "quernhold/server/conn.h"
#include "quernhold/server/server.h"
#include "quernhold/server/tls.h"
#include "quernhold/store.h"
#include "quernhold/store_errors.h"

namespace quernhold::cmd {

namespace files = ::quernhold::internal::files;

namespace {

constexpr std::int64_t kRemoteMemory = std::int64_t{1} << 30;
constexpr auto kCloseDeadline = std::chrono::seconds(10);

struct ServeFlags {
  std::string dir, listen, tls_cert, tls_key, tokens, log, clock;
  bool stdio = false, local = false, foreground = false;
  Duration idle = std::chrono::seconds(30);
  std::int64_t memory = 0;
  std::optional<Time> clock_at;
};

Result<ServeFlags> ParseServe(Args args) {
  ServeFlags f;
  std::string dir_flag;
  FlagSet fs("serve", std::string(UsageOf("serve")), 2);
  fs.String("dir", &dir_flag);
  fs.String("listen", &f.listen);
  fs.String("tls-cert", &f.tls_cert);
  fs.String("tls-key", &f.tls_key);
  fs.String("tokens", &f.tokens);
  fs.String("log", &f.log);
  fs.String("clock", &f.clock);
  fs.Bool("stdio", &f.stdio);
  fs.Bool("local", &f.local);
  fs.Duration("idle", &f.idle);
  fs.Int64("memory", &f.memory);
  auto dir = ParseWithDir(fs, args, dir_flag);
  if (!dir) return Fail(dir.error());
  if (*dir == "." && dir_flag.empty()) return Fail(Error::New(std::string(UsageOf("serve"))));
  f.dir = *dir;
  if (!f.listen.empty() && !fs.Given("memory")) f.memory = kRemoteMemory;
  if (!f.stdio && !f.local && f.listen.empty()) {
    f.local = f.foreground = true;
    if (!fs.Given("idle")) f.idle = Duration(0);
  }
  const bool tls = f.listen.starts_with("tls://");
  if (f.stdio && (f.local || !f.listen.empty()))
    return Fail(Errorf("serve --stdio alone, or --local, --listen or both\n%s", UsageOf("serve")));
  if (!f.listen.empty() && f.tokens.empty())
    return Fail(Error::New("serve --listen needs --tokens: a remote connection without a token is refused"));
  const bool both = !f.tls_cert.empty() && !f.tls_key.empty();
  const bool neither = f.tls_cert.empty() && f.tls_key.empty();
  if (!(tls ? both : neither))
    return Fail(Error::New("serve --listen tls:// takes --tls-cert and --tls-key, and nothing else does"));
  if (f.idle < Duration(0)) return Fail(Error::New("serve --idle is a duration, 0 for never"));
  if (!f.clock.empty() && !f.stdio)
    return Fail(Error::New("serve --clock is a private server's, with --stdio: a shared store runs on the system's time"));
  if (!f.clock.empty()) {
    auto at = ParseRFC3339(f.clock);
    if (!at) return Fail(Errorf("serve --clock is a time such as 2026-10-03T09:00:00Z: %w", at.error()));
    f.clock_at = *at;
  }
  return f;
}

// The log's writer: standard error, or the --log file. The file's folder is
// made (owner-only) first, and the file is opened only then, without
// following a symbolic link at its name, so a link planted there cannot
// point the log at another file.
Result<files::File> OpenLog(const std::string& path) {
  if (path.empty()) return files::File();
  // The folder made as mkdir -p makes it, by its name as written (the
  // system reads each part), then read as the system reads it, once, and
  // the file opened in that one folder (a lexical clean of "link/../x.log"
  // would be another folder).
  files::FileInFolder in = files::ResolveFolderOf(path);
  if (Error err = files::MkdirAll(in.named, 0700)) return Fail(Errorf("serve --log: %w", err));
  in = files::ResolveFolderOf(path);
  auto file = files::File::Open(in.path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  if (!file) {
    const auto* failed = As<files::PathFailure>(file.error());
    if (!failed) return Fail(Errorf("serve --log: %w", file.error()));
    Error err = files::PathError("open", path, failed->code);
    struct stat st;
    // O_NOFOLLOW's refusal of a link reads "too many levels of symbolic
    // links": said as what it is.
    if (failed->code == ELOOP && ::lstat(in.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      err = Error::Wrap(Sprintf("open %s: the log file is a symbolic link, which serve does not follow", path), {err});
    return Fail(Errorf("serve --log: %w", err));
  }
  return std::move(*file);
}

struct Serving {
  ServeFlags flags;
  server::Options options;
  std::shared_ptr<const server::TLSConfig> tls;
  std::string serve_file;  // where the banner says SERVE is
};

Result<Serving> ReadServing(ServeFlags flags) {
  Serving s{std::move(flags), {}, nullptr, {}};
  s.options.Version = std::string(Release());
  s.options.Sidecar = s.flags.local && !s.flags.foreground;
  if (!s.flags.tls_cert.empty()) {
    auto tls = server::TLSConfig::Load(s.flags.tls_cert, s.flags.tls_key);
    if (!tls) return Fail(tls.error());
    s.tls = *tls;
  }
  if (!s.flags.tokens.empty()) {
    auto tokens = server::LoadTokens(s.flags.tokens);
    if (!tokens) return Fail(tokens.error());
    s.options.Tokens = std::move(*tokens);
  }
  return s;
}

// The private mode: one session on standard input and output.
Error ServePrivate(const Context& wait, server::Server& srv, std::thread& session) {
  auto conn = server::StdioConn(0, 1);
  if (!conn) return conn.error();
  struct Result {
    Trigger done;
    Error err;
  };
  auto result = std::make_shared<Result>();
  session = std::thread([&srv, result, c = std::move(*conn)]() mutable {
    result->err = srv.ServeConn(Context::Background(), std::move(c), false);
    result->done.Poke();
  });
  if (WaitAny({&result->done}, wait).index == WaitResult::kContextEnded) return {};
  // The end of standard input ends the session, at any point: the parent
  // that started this child is done with it.
  if (Is(result->err, ErrEOF)) return {};
  return result->err;
}

// Where apps find SERVE, as the banner names it: the directory as given,
// cleaned (a leading "./" goes), unless it holds a "..", whose clean may be
// another directory than the one served (after a symbolic link): then by
// the real path of the directory the store holds.
std::string ServeFileShown(const std::string& dir, const Store& store) {
  bool dotdot = false;
  for (std::size_t start = 0; start <= dir.size();) {
    const std::size_t end = std::min(dir.find('/', start), dir.size());
    dotdot = dotdot || dir.compare(start, end - start, "..") == 0;
    start = end + 1;
  }
  if (!dotdot) return files::Join({dir, "server", "SERVE"});
  return files::Join({store.Shown(store.Held()), "server", "SERVE"});
}

void ShowServing(const std::string& dir, const std::string& serve_file, const std::vector<std::string>& addrs) {
  const bool c = Colors(2);
  std::string text = Sprintf("%s serving %s %s\n  %-22s %s\n", Paint(c, kGreen, kDot),
                             Paint(c, kBold, Printable(dir)), Paint(c, kDim, "\u00b7 Ctrl+C to stop"),
                             "apps find it through", Printable(serve_file));
  for (const std::string& a : addrs) text += Sprintf("  %-22s %s\n", "endpoint", Printable(a));
  text += "\n";
  (void)WriteOut(2, text);  // a banner nobody sees does not stop the serving
}

// The listeners' results, one place each, and the idle watcher's signal.
struct SharedWait {
  std::mutex mu;
  std::vector<Error> results;
  Trigger listener_ended;
  Trigger idle;
};

Error ServeShared(const Context& wait, server::Server& srv, const Logger& logger, const Serving& s,
                  std::vector<std::thread>& threads) {
  std::vector<std::shared_ptr<server::Listener>> listeners;
  server::Unpublish unpublish;
  const auto close_all = [&] {
    std::vector<Error> errs;
    for (auto& l : listeners) errs.push_back(l->Close());
    return Join(errs);
  };
  if (s.flags.local) {
    auto published = srv.Publish(wait);
    if (!published) return published.error();
    listeners.push_back(published->first);
    unpublish = published->second;
  }
  const auto finish = [&](Error err) { return unpublish ? Join({err, unpublish()}) : err; };
  if (!s.flags.listen.empty()) {
    auto remote = server::Listen(wait, s.flags.listen, s.tls);
    if (!remote) return finish(Join({remote.error(), close_all()}));
    if (!(*remote)->Remote()) {
      Error closed = (*remote)->Close();
      return finish(Join({Errorf("serve --listen %s is local; --local serves the directory's own", s.flags.listen),
                          closed, close_all()}));
    }
    listeners.push_back(*remote);
  }
  auto shared = std::make_shared<SharedWait>();
  std::vector<std::string> addrs;
  for (auto& l : listeners) {
    addrs.push_back(l->Addr());
    threads.emplace_back([&srv, l, shared] {
      Error err = srv.Serve(Context::Background(), l);
      std::lock_guard lock(shared->mu);
      shared->results.push_back(err);
      shared->listener_ended.Poke();
    });
  }
  if (s.flags.foreground) {
    ShowServing(s.flags.dir, s.serve_file, addrs);
  } else {
    std::string joined;
    for (const auto& a : addrs) joined += (joined.empty() ? "" : " ") + a;
    logger.Info("serving", LogAttr("endpoints", joined), LogAttr("pid", static_cast<std::int64_t>(::getpid())));
  }
  // The wait: a listener's end, the idle time, or the waiting context's end.
  auto [idle_ctx, stop_idle] = WithCancel(wait);
  std::thread idle;
  if (s.flags.local && s.flags.idle > Duration(0)) {
    idle = std::thread([&srv, shared, ictx = idle_ctx, d = s.flags.idle] {
      if (!srv.WaitIdle(ictx, d)) shared->idle.Poke();
    });
  }
  Error result;
  if (WaitAny({&shared->listener_ended, &shared->idle}, wait).index == 0) {
    std::lock_guard lock(shared->mu);
    result = shared->results.front();
  }
  stop_idle();
  if (idle.joinable()) idle.join();
  return finish(result);
}

Error CloseServer(server::Server& srv) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kCloseDeadline);
  return srv.Close(ctx);
}

Error ServeLogged(const Context& ctx, const Logger& logger, ServeFlags flags) {
  auto serving = ReadServing(std::move(flags));
  if (!serving) return serving.error();
  Serving& s = *serving;
  std::shared_ptr<server::Clock> clock;
  if (s.flags.clock_at) clock = std::make_shared<server::Clock>(*s.flags.clock_at);
  Options opts;
  opts.Logger = logger;
  opts.Memory = s.flags.memory;
  if (clock) opts.Clock = clock->AsClock();
  auto store = Open(ctx, s.flags.dir, opts);
  if (!store) {
    if (Is(store.error(), ErrInUse)) return Errorf("%w: %w", ErrDirectoryHeld, store.error());
    return store.error();
  }
  s.serve_file = ServeFileShown(s.flags.dir, **store);
  auto [wait, cancel_wait] = WithCancel(ctx);
  auto stopper = std::make_shared<Canceler>(std::move(cancel_wait));
  s.options.Stop = [stopper] { (*stopper)(); };
  s.options.Clock = clock;
  auto srv = server::Server::New(**store, s.options);
  if (!srv) return Join({srv.error(), (*store)->Close(Context::Background())});
  std::vector<std::thread> threads;
  std::thread session;
  Error served = s.flags.stdio ? ServePrivate(wait, **srv, session) : ServeShared(wait, **srv, logger, s, threads);
  Error closed = CloseServer(**srv);
  for (auto& t : threads) t.join();
  if (session.joinable()) session.join();
  srv->reset();
  Error store_closed = (*store)->Close(Context::Background());
  (*stopper)();
  return Join({served, closed, store_closed});
}

// A server holds a descriptor for each connection, each download or upload
// under way and each file of its engines: it may hold as many as the system
// lets it. (Past its limit, less a reserve, it answers "limit".)
void RaiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == r.rlim_max) return;
  r.rlim_cur = r.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &r);  // refused, the server works within the limit it has
}

}  // namespace

Error Serve(const Context& ctx, Args args) {
  auto flags = ParseServe(args);
  if (!flags) return flags.error();
  RaiseDescriptorLimit();
  auto log_file = OpenLog(flags->log);
  if (!log_file) return log_file.error();
  const int log_fd = log_file->valid() ? log_file->fd() : 2;
  Logger logger;
  if (flags->foreground && IsTerminal(log_fd)) {
    logger = Logger(records::Handler("serve", {records::Console::Pretty}));
  } else {
    logger = Logger(std::make_shared<TextLogHandler>(log_fd, TextLogOptions{.level = LogLevel::Info}));
  }
  const bool logged = !flags->log.empty();
  Error err = ServeLogged(ctx, logger, std::move(*flags));
  if (err && logged) logger.Error("serve ended", LogAttr("err", err));
  return Join({err, log_file->Close()});
}

}  // namespace quernhold::cmd
