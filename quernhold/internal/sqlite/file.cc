#include "quernhold/internal/sqlite/file.h"

#include <filesystem>

#include "quernhold/base/scope_guard.h"
#include "quernhold/internal/encoding/encoding.h"
#include "quernhold/internal/sqlite/group_internal.h"
#include "quernhold/internal/sqlite/pool.h"
#include "quernhold/internal/sqlite/statement.h"
#include "quernhold/internal/sqlite/statement_cache.h"

namespace quernhold::internal::sqlite {
namespace {

constexpr std::int64_t kDefaultStatements = 32;
constexpr Duration kDefaultHold = std::chrono::seconds(10);
constexpr Duration kDefaultPatience = std::chrono::seconds(10);
// Times a reader finding no free slot yields and asks again before it parks.
constexpr int kReaderYields = 8;

std::vector<std::string> BasePragmas() {
  return {"foreign_keys(1)", "busy_timeout(5000)", "synchronous(FULL)", "fullfsync(1)", "checkpoint_fullfsync(1)",
          "cache_size(-1024)"};
}

Error Check(const Config& c) {
  if (c.Readers <= 0) return Errorf("open SQLite: %d readers", c.Readers);
  if (c.PageSize != 0 && (c.PageSize < 512 || c.PageSize > 65536 || (c.PageSize & (c.PageSize - 1)) != 0))
    return Errorf("open SQLite: page size %d is not a power of two from 512 to 65536", c.PageSize);
  if (c.WriterCache < 0 || c.Statements < 0 || c.MaxLength < 0 || c.GroupHold < Duration::zero() ||
      c.Patience < Duration::zero())
    return Errorf("open SQLite: a negative cache, statements, length, hold or patience in %+v", c);
  return {};
}

// The files whose writer this thread holds, innermost first: one link per
// running write function, kept on that function's caller's stack.
struct HeldWriter {
  const File* file;
  const HeldWriter* outer;
};
thread_local const HeldWriter* tl_held_writers = nullptr;

// Marks the file's writer as held by this thread for a scope.
class HoldingWriter {
 public:
  explicit HoldingWriter(const File* f) noexcept : link_{f, tl_held_writers} { tl_held_writers = &link_; }
  ~HoldingWriter() { tl_held_writers = link_.outer; }
  HoldingWriter(const HoldingWriter&) = delete;
  HoldingWriter& operator=(const HoldingWriter&) = delete;

 private:
  HeldWriter link_;
};

// Whether a connection may serve again after a run that ended with err.
bool KeepConnection(const Context& ctx, bool reusable, const Error& err) {
  if (!reusable || ctx.Done()) return false;
  if (!err) return true;
  return !(Is(err, ErrBadConn) || Is(err, ErrConnDone) || Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded));
}

Result<std::string> Absolute(std::string_view path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return Fail(Errorf("resolve SQLite path: %w", Error::New(ec.message())));
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

void AppendFunc(std::string& out, bool set, const void* addr) {
  if (!set) {
    out += "<nil>";
    return;
  }
  out += Sprintf("%#x", reinterpret_cast<std::uintptr_t>(addr));
}

}  // namespace

void FormatValue(std::string& out, const Config& c, const FmtSpec& spec) {
  const bool names = spec.plus;
  auto field = [&](std::string_view name) {
    if (out.back() != '{') out.push_back(' ');
    if (names) {
      out.append(name);
      out.push_back(':');
    }
  };
  out.push_back('{');
  field("Readers"), out += std::to_string(c.Readers);
  field("PageSize"), out += std::to_string(c.PageSize);
  field("WriterCache"), out += std::to_string(c.WriterCache);
  field("Statements"), out += std::to_string(c.Statements);
  field("MaxLength"), out += std::to_string(c.MaxLength);
  field("Connected"), AppendFunc(out, static_cast<bool>(c.Connected), &c.Connected);
  field("Waited"), AppendFunc(out, static_cast<bool>(c.Waited), &c.Waited);
  field("GroupHold"), AppendDuration(out, c.GroupHold);
  field("Patience"), AppendDuration(out, c.Patience);
  out.push_back('}');
}

std::string ConnectionURL(std::string_view abs_path, const std::vector<std::string>& pragmas, std::string_view txlock,
                          std::string_view mode) {
  std::string url = "file:" + encoding::EscapePath(abs_path);
  if (url.compare(5, 2, "//") == 0) url.insert(5, "//");
  url += '?';
  bool first = true;
  auto add = [&](std::string_view key, std::string_view value) {
    if (!first) url.push_back('&');
    first = false;
    url.append(key);
    url.push_back('=');
    url.append(encoding::EscapeQuery(value));
  };
  for (const std::string& p : pragmas) add("_pragma", p);
  if (!txlock.empty()) add("_txlock", txlock);
  add("mode", mode);
  return url;
}

std::string WriterURL(std::string_view abs_path, const Config& c) {
  std::vector<std::string> pragmas = BasePragmas();
  if (c.PageSize > 0) pragmas.push_back(Sprintf("page_size(%d)", c.PageSize));
  if (c.WriterCache > 0) pragmas[5] = Sprintf("cache_size(-%d)", c.WriterCache / 1024);
  return ConnectionURL(abs_path, pragmas, "immediate", "rwc");
}

std::string ReaderURL(std::string_view abs_path, const Config&) {
  std::vector<std::string> pragmas = BasePragmas();
  pragmas.push_back("query_only(1)");
  return ConnectionURL(abs_path, pragmas, "deferred", "rw");
}

std::pair<bool, Error> TransactReusable(const Context& ctx, Conn& conn, FunctionRef<Error(Tx&)> fn) {
  auto tx = Tx::Begin(ctx, conn);
  if (!tx) return {false, Errorf("begin SQLite transaction: %w", tx.error())};
  Error err;
  try {
    err = fn(*tx);
  } catch (...) {
    // Roll back before the exception goes on to the caller; the exception is
    // the failure it sees, so a rollback failing too adds nothing.
    (void)tx->Rollback();
    throw;
  }
  if (!err && !conn.InTransaction()) {
    // A statement of the function ended the transaction (a COMMIT or a
    // ROLLBACK), and the function did not fail: what it wrote may be stored
    // or not, and nothing is left to commit. (A failed statement that SQLite
    // answered by rolling the transaction back is the function's failure.)
    return {true, Errorf("%w: %w", ErrCommitOutcomeUnknown, ErrTransactionEnded)};
  }
  if (err) {
    Error rb = tx->Rollback();
    if (rb && !Is(rb, ErrTxDone)) return {false, Join({err, Errorf("rollback SQLite transaction: %w", rb)})};
    return {true, err};
  }
  if (Error c = tx->Commit()) return {false, Errorf("commit SQLite transaction: %w", c)};
  return {true, {}};
}

Result<std::unique_ptr<File>> File::Open(const Context& ctx, std::string_view path, Config config) {
  if (path.empty() || path == ":memory:") return Fail(Error::New("open SQLite: a file path is required"));
  if (Error err = Check(config)) return Fail(err);
  auto abs = Absolute(path);
  if (!abs) return Fail(abs.error());

  std::unique_ptr<File> f(new File());
  // The writer: a connection for each set of functions, at most; the first
  // one's first use creates the file and puts it in WAL mode, and it then
  // waits idle in its pool until it is pinned.
  auto writer = Pool::Open(WriterURL(*abs, config), config.MaxLength, config.Connected, 2, 2);
  if (!writer) return Fail(Errorf("open SQLite writer: %w", writer.error()));
  f->writer_ = std::move(*writer);
  f->statements_ = config.Statements > 0 ? config.Statements : kDefaultStatements;
  f->hold_ = config.GroupHold > Duration::zero() ? config.GroupHold : kDefaultHold;
  f->patience_ = config.Patience > Duration::zero() ? config.Patience : kDefaultPatience;
  f->waited_ = config.Waited;
  for (auto& w : f->writers_) w = std::make_unique<PreparedConn>(f->statements_);
  f->writes_ = std::make_unique<Group>(*f);
  {
    Error err;
    auto conn = f->writer_->Pin(ctx);
    if (!conn) {
      err = conn.error();
    } else {
      std::string mode;
      {
        auto st = (*conn)->Prepare(ctx, "pragma journal_mode=WAL");
        if (!st) err = st.error();
        else err = Row(ctx, Stmt::QueryOwned(std::move(*st), ctx, {})).Scan(mode);
      }
      if (!err && mode != "wal") err = Errorf("journal mode is %q", mode);
      f->writer_->Put(std::move(*conn));
    }
    if (err) return Fail(Join({Errorf("enable SQLite WAL: %w", err), f->Close()}));
  }
  f->path_ = *abs;

  auto reader = Pool::Open(ReaderURL(*abs, config), config.MaxLength, config.Connected,
                           static_cast<int>(config.Readers), static_cast<int>(config.Readers));
  if (!reader) return Fail(Join({Errorf("open SQLite reader: %w", reader.error()), f->Close()}));
  f->reader_ = std::move(*reader);
  if (Error err = f->reader_->Ping(ctx)) return Fail(Join({Errorf("connect SQLite reader: %w", err), f->Close()}));
  f->read_slots_ = std::make_unique<ReaderSlots>(config.Readers);

  if (auto w = f->writerFor(ctx, Functions::Own); !w)
    return Fail(Join({Errorf("connect SQLite writer: %w", w.error()), f->Close()}));
  return f;
}

File::~File() {
  // A destructor has nobody to report to; Close reports the same failures.
  if (!closed_) (void)closeAll();
}

Result<PreparedConn*> File::writerFor(const Context& ctx, Functions want) {
  // A transaction that gave the first the bounded functions made it the
  // second; the one it replaces goes.
  if (writers_[0]->bounded()) {
    writers_[1]->Drop(*writer_);
    std::swap(writers_[0], writers_[1]);
  }
  int i = last_writer_;
  if (want == Functions::Own) i = 0;
  else if (want == Functions::Bounded) i = 1;
  else if (!writers_[i]->connected() && writers_[1 - i]->connected()) i = 1 - i;
  PreparedConn& w = *writers_[i];
  if (!w.connected()) {
    auto conn = writer_->Pin(ctx);
    if (!conn) return Fail(conn.error());
    w.Attach(std::move(*conn));
  }
  // The second takes the bounded functions on as it connects, before any
  // statement of it runs.
  if (i == 1)
    if (Error err = w.conn()->Bound()) return Fail(err);
  last_writer_ = i;
  return &w;
}

bool File::WriterHeldByThisThread() const noexcept {
  for (const HeldWriter* h = tl_held_writers; h != nullptr; h = h->outer)
    if (h->file == this) return true;
  return false;
}

Error File::refuseHeld(std::string_view what) const {
  return Errorf("%w: %s inside a write of the same file on this thread would wait for itself", ErrWriterHeld, what);
}

Error File::Close() {
  if (WriterHeldByThisThread()) return refuseHeld("close SQLite file");
  return closeAll();
}

Error File::closeAll() {
  if (closed_) return {};
  closed_ = true;
  std::vector<ReaderSlots::Slot*> idle;
  if (read_slots_) idle = read_slots_->TakeIdle();
  std::vector<Error> errs;
  // From the least recently returned to the most recently returned; the
  // slots go back unconnected, so that a read after Close fails on the
  // closed pool rather than waiting for a slot.
  for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
    if ((*it)->conn) errs.push_back((*it)->conn->Close(*reader_));
    read_slots_->Give(*it);
  }
  if (reader_)
    if (Error err = reader_->Close()) errs.push_back(Errorf("close SQLite reader: %w", err));
  for (auto& w : writers_)
    if (w && w->connected()) errs.push_back(w->Close(*writer_));
  if (writer_)
    if (Error err = writer_->Close()) errs.push_back(Errorf("close SQLite writer: %w", err));
  return Join(errs);
}

Error File::update(const Context& ctx, WriteFn fn, Functions want) {
  // An ended context starts nothing, even when the slot is free.
  if (WriterHeldByThisThread()) return refuseHeld("write SQLite");
  if (ctx.Done()) return ctx.Err();
  if (Error err = write_slots_.Acquire(ctx)) return err;
  ScopeExit slot([&] { write_slots_.Release(); });
  return holding(ctx, fn, want);
}

Error File::holding(const Context& ctx, WriteFn fn, Functions want) {
  auto w = writerFor(ctx, want);
  if (!w) return Errorf("reconnect SQLite writer: %w", w.error());
  auto [reusable, err] = [&] {
    HoldingWriter held(this);
    return fn(**w);
  }();
  if (KeepConnection(ctx, reusable, err)) return err;
  return Join({err, (*w)->Close(*writer_)});
}

Error File::withReader(const Context& ctx, ReadFn fn, Functions want) {
  if (ctx.Done()) return ctx.Err();
  // A reader holds its slot for a few microseconds: while none is free, a
  // running thread yields and asks again a few times before it parks, so
  // that a released slot goes to a thread already running and a release
  // rarely has a parked waiter to wake (a wake that a running thread then
  // beats to the slot costs two context switches for nothing).
  // The slot and its connection are taken together, in one step.
  auto slot = read_slots_->Take(ctx, kReaderYields, want == Functions::Bounded);
  if (!slot) return slot.error();
  ReaderSlots::Slot* s = *slot;
  if (!s->conn) {
    s->conn = std::make_unique<PreparedConn>(statements_);
    reader_count_.fetch_add(1, std::memory_order_relaxed);
  }
  PreparedConn* rc = s->conn.get();
  // The slot goes back with its connection (connected or not) on every path.
  ScopeExit back([&] { read_slots_->Give(s); });
  if (!rc->connected()) {
    auto conn = reader_->Pin(ctx);
    if (!conn) return Errorf("acquire SQLite reader: %w", conn.error());
    rc->Attach(std::move(*conn));
  }
  if (Error err = rc->Ready(ctx, want, *reader_)) return Errorf("acquire SQLite reader: %w", err);
  auto [reusable, err] = fn(*rc);
  if (KeepConnection(ctx, reusable, err)) return err;
  return Join({err, rc->Close(*reader_)});
}

Error File::View(const Context& ctx, FunctionRef<Error(Tx&)> fn, Functions want) {
  return withReader(ctx, [&](PreparedConn& rc) { return TransactReusable(ctx, *rc.conn(), fn); }, want);
}

Error File::ViewPrepared(const Context& ctx, FunctionRef<Error(Reader&)> fn, Functions want) {
  return withReader(
      ctx, [&](PreparedConn& rc) { return TransactReusable(ctx, *rc.conn(), [&](Tx&) { return fn(rc); }); }, want);
}

Error File::Lookup(const Context& ctx, FunctionRef<Error(Reader&)> fn, Functions want) {
  return withReader(ctx, [&](PreparedConn& rc) { return std::pair<bool, Error>(true, fn(rc)); }, want);
}

Error File::Update(const Context& ctx, FunctionRef<Error(Tx&)> fn, Functions want) {
  return update(ctx, [&](PreparedConn& w) { return TransactReusable(ctx, *w.conn(), fn); }, want);
}

Error File::UpdatePrepared(const Context& ctx, FunctionRef<Error(Writer&)> fn, Functions want) {
  return update(
      ctx, [&](PreparedConn& w) { return TransactReusable(ctx, *w.conn(), [&](Tx&) { return fn(w); }); }, want);
}

std::size_t File::reader_connections() const { return reader_count_.load(std::memory_order_relaxed); }

bool File::writer_pinned() const noexcept { return writers_[last_writer_] && writers_[last_writer_]->connected(); }

}  // namespace quernhold::internal::sqlite
