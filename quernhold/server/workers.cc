// A session's workers: the reader hands each call to the pool, which grows
// by one worker whenever a call arrives while every started worker has one,
// up to the streams in flight, and keeps its workers until the connection
// ends. A call whose stream has ended still holds its worker while its last
// frame waits for room in the writer's queue: so a client that reads nothing
// leaves its later calls waiting for a worker, each holding its stream, and
// the connection never holds more workers than streams in flight.
#include <execinfo.h>

#include <exception>

#include "quernhold/base/format.h"
#include "quernhold/base/threads.h"
#include "quernhold/internal/sqlite/limits.h"
#include "quernhold/server/errors.h"
#include "quernhold/server/methods.h"
#include "quernhold/server/server_state.h"
#include "quernhold/server/session.h"
#include "quernhold/server/wire/message_errors.h"

namespace quernhold::server::detail {

namespace {

// The frame buffer a worker starts with; it keeps what a call grows it to.
constexpr std::size_t kFrameBuffer = 4096;

// A worker's stack: a worker runs the SQL of the connection's statements, in
// a group commit those of other callers too, and SQLite recurses as deep as
// its limits let the statement take it.
constexpr std::size_t kWorkerStack = ::quernhold::internal::sqlite::kStatementStack;

std::string MethodText(wire::Method m) { return Sprintf("%#04x", m); }

// The worker's stack at the point a failure was caught, as text.
std::string StackText() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::string out;
  if (char** names = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; i++) {
      out += names[i];
      out += '\n';
    }
    std::free(names);
  }
  return out;
}

}  // namespace

Error Session::Run(std::unique_ptr<Call> call) {
  const std::int64_t n = workers_.busy.fetch_add(1, std::memory_order_acq_rel) + 1;
  const std::int64_t started = workers_.started.load(std::memory_order_relaxed);
  if (started < n && started < static_cast<std::int64_t>(agreed_.inFlight)) {
    workers_.running.Add();
    if (Error err = SpawnDetached([this] { Work(); }, kWorkerStack)) {
      workers_.running.Done();
      if (workers_.started.load(std::memory_order_relaxed) == 0) {
        // Nobody could run it: the connection cannot be served.
        workers_.busy.fetch_sub(1, std::memory_order_acq_rel);
        std::string frame;
        call->Lend(&frame);
        Settle(*call, Errorf("server: no worker for the request: %w", err));
        return err;
      }
    } else {
      workers_.started.fetch_add(1, std::memory_order_relaxed);
    }
  }
  {
    std::lock_guard g(workers_.mu);
    workers_.calls.push_back(std::move(call));
  }
  workers_.cv.notify_one();
  return {};
}

void Session::Work() {
  std::string frame;
  frame.reserve(kFrameBuffer);
  for (;;) {
    std::unique_ptr<Call> call;
    {
      std::unique_lock g(workers_.mu);
      workers_.cv.wait(g, [&] { return workers_.closed || !workers_.calls.empty(); });
      if (workers_.calls.empty()) break;
      call = std::move(workers_.calls.front());
      workers_.calls.pop_front();
    }
    call->Lend(&frame);
    Handle(*call);
    call.reset();
    frame.clear();
    workers_.busy.fetch_sub(1, std::memory_order_acq_rel);
  }
  workers_.running.Done();
}

void Session::StopWorkers() {
  {
    std::lock_guard g(workers_.mu);
    workers_.closed = true;
  }
  workers_.cv.notify_all();
  workers_.running.Wait();
}

void Session::Handle(Call& call) {
  Error err;
  bool panicked = false;
  std::string what;
  try {
    Handler h = server_.methods().Find(call.method());
    if (!h) {
      err = NotBuilt(call);
    } else if (Error full = RoomForHandle(call)) {
      err = std::move(full);
    } else {
      err = h(call);
      if (const auto* u = As<wire::UnknownFieldsError>(err)) {
        const std::string list = u->List();
        err = wire::Error{.Code = "unimplemented",
                          .Message = Sprintf("the request's %s %s, which %s does not know",
                                             u->Keys.size() == 1 ? "field" : "fields", list, server_.Named()),
                          .What = {{"field", list}}}
                  .ToError();
      }
    }
  } catch (const std::exception& e) {
    panicked = true;
    what = e.what();
  } catch (...) {
    panicked = true;
    what = "a failure that is no std::exception";
  }
  if (HandlePlaces* place = call.TakePlace()) place->GiveBack();
  if (panicked) {
    log_.Error("a handler panicked", LogAttr("method", MethodText(call.method())), LogAttr("panic", what),
               LogAttr("stack", StackText()));
    err = Errorf("%w: a handler panicked", errInternal);
  }
  Settle(call, std::move(err));
}

Error Session::RoomForHandle(Call& call) {
  const std::int64_t bound = server_.limits().handles;
  std::int64_t held = 0;
  auto keep = [&](auto& table, const char* what) -> Error {
    if (!table.Keep(bound, held)) return MakeLimitError(what, held + 1, bound);
    call.KeepPlace(&table);
    return {};
  };
  switch (call.method()) {
    case method::kKVOpen: return keep(kvHandles, "kv buckets open on this connection");
    case method::kJobsOpen: return keep(jobsHandles, "job queues open on this connection");
    case method::kJobsClaim: return keep(claims, "jobs claimed on this connection");
    case method::kBlobsOpen: return keep(blobsHandles, "blob buckets open on this connection");
    case method::kSQLOpen: return keep(sqlHandles, "sql databases open on this connection");
    default: return {};
  }
}

void Session::Settle(Call& call, Error err) {
  if (!call.ended()) {
    if (!err) err = errUnanswered;
    err = call.Fail(err);
  }
  if (err && !ctx_.Done())
    log_.Debug("a handler failed after its stream ended", LogAttr("method", MethodText(call.method())),
               LogAttr("error", err));
  Stream& stream = call.stream();
  stream.cancel();
  std::int64_t total = call.request_length();
  GiveBody(call.TakeRequest());
  if (stream.upload) {
    for (Body& b : stream.upload->Drain()) {
      total += static_cast<std::int64_t>(b.data.size());
      GiveBody(std::move(b));
    }
  }
  LetGo(total);
}

}  // namespace quernhold::server::detail
