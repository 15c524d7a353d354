// Handlers the server's tests put into the method table in place of real
// ones, to drive each shape of answer and each way a handler can fail. A
// request body of text carries their arguments ("count size", a size).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "quernhold/base/context.h"
#include "quernhold/base/sync.h"
#include "quernhold/server/call.h"
#include "quernhold/server/server_state.h"
#include "quernhold/server/test_peer.h"
#include "quernhold/server/wire/server_messages.h"

namespace quernhold::server::testing {

// The method numbers tests borrow for their handlers.
inline constexpr wire::Method kEcho = 0x0101, kBlock = 0x0102, kDownload = 0x0103, kUpload = 0x0104,
                              kPanic = 0x0105, kSilent = 0x0106, kItemFirst = 0x0107, kSized = 0x0108,
                              kFollow = 0x0109, kHold = 0x010a, kWaitEnd = 0x010b, kOpenKV = 0x010c,
                              kGathered = 0x010d, kGatherCut = 0x010e;

// A message of raw bytes.
struct Raw {
  std::string bytes;
  void Append(std::string& dst) const { dst += bytes; }
};

// What the tests use to hold handlers and watch them.
struct Gate {
  Signal open;
  std::atomic<int> entered{0};
  std::atomic<int> ended{0};
  Error last;  // the error a waiting handler returned, written before `ended`
};
inline Gate* gate = nullptr;

inline std::int64_t Arg(std::string_view body, int i) {
  std::string s(body);
  const char* p = s.c_str();
  char* end = nullptr;
  std::int64_t v = 0;
  for (int k = 0; k <= i; k++) {
    v = std::strtoll(p, &end, 10);
    p = end;
  }
  return v;
}

// Answers its request's body.
inline Error Echo(detail::Call& call) { return call.Respond(Raw{std::string(call.request())}); }

// Waits until the gate opens (or its context ends), then answers.
inline Error Block(detail::Call& call) {
  gate->entered++;
  if (Error err = gate->open.Wait(call.ctx())) return err;
  return call.Respond(wire::Empty{});
}

// "count size": a download of count items of size bytes each, then an
// empty trailer.
inline Error Download(detail::Call& call) {
  const std::int64_t count = Arg(call.request(), 0), size = Arg(call.request(), 1);
  if (Error err = call.Begin(wire::Empty{})) return err;
  for (std::int64_t i = 0; i < count; i++)
    if (Error err = call.Item(Raw{std::string(static_cast<std::size_t>(size), static_cast<char>('a' + i % 26))}))
      return err;
  return call.Trailer(wire::Empty{});
}

// Download with its frames gathered into runs.
inline Error Gathered(detail::Call& call) {
  call.Gather();
  return Download(call);
}

// Gathers the RESPONSE and one item, waits for its context, and returns its
// error: the held frames meet an allowance that has ended.
inline Error GatherCut(detail::Call& call) {
  call.Gather();
  if (Error err = call.Begin(wire::Empty{})) return err;
  if (Error err = call.Item(Raw{"held"})) return err;
  gate->entered++;
  call.ctx().Wait();
  return call.ctx().Err();
}

// Sums the lengths of its upload bodies and answers "n bodies, m bytes,
// last empty" as text.
inline Error Upload(detail::Call& call) {
  std::int64_t n = 0, bytes = 0;
  bool last_empty = false;
  for (;;) {
    Result<detail::Inbox::Next> next = call.Receive();
    if (!next) return next.error();
    n++;
    bytes += static_cast<std::int64_t>(next->body.data.size());
    last_empty = next->body.data.empty();
    const bool last = next->last;
    call.Consumed(std::move(next->body));
    if (last) break;
  }
  if (Result<detail::Inbox::Next> after = call.Receive(); after || !Is(after.error(), ErrEOF))
    return Error::New("a body after the last");
  return call.Respond(Raw{std::to_string(n) + " " + std::to_string(bytes) + (last_empty ? " empty" : "")});
}

inline Error Panic(detail::Call&) { throw std::runtime_error("boom"); }
inline Error Silent(detail::Call&) { return {}; }
inline Error ItemFirst(detail::Call& call) { return call.Item(wire::Empty{}); }
// Answers a body of exactly the size asked.
inline Error Sized(detail::Call& call) {
  return call.Respond(Raw{std::string(static_cast<std::size_t>(Arg(call.request(), 0)), 'x')});
}

// Follows: begins, then waits for its context, which only the client's
// going away ends.
inline Error Follow(detail::Call& call) {
  call.Follow();
  if (Error err = call.Begin(wire::Empty{})) return err;
  gate->entered++;
  call.ctx().Wait();
  gate->last = call.ctx().Cause();
  gate->ended++;
  return call.ctx().Cause();
}

// Holds the size asked against the store's budget, then answers.
inline std::atomic<int> hold_sized{0};
inline Error Hold(detail::Call& call) {
  Result<Reservation> r = call.HoldAnswer([&] {
    hold_sized++;
    return Arg(call.request(), 0);
  });
  if (!r) return r.error();
  return call.Respond(Raw{std::to_string(r->bytes())});
}

// Waits for its context to end and returns its error, so the code tells who
// ended it.
inline Error WaitEnd(detail::Call& call) {
  gate->entered++;
  call.ctx().Wait();
  gate->last = call.ctx().Cause();
  gate->ended++;
  return call.ctx().Err();
}

// Opens the kv engine through the server and answers the engine's address.
inline Error OpenKV(detail::Call& call) {
  auto kv = call.server().KVStore(call.ctx());
  if (!kv) return kv.error();
  return call.Respond(Raw{std::to_string(reinterpret_cast<std::uintptr_t>(kv->get()))});
}

// Answers every request of the test's own with Echo and checks the answer:
// the connection still serves.
inline void ExpectServing(Peer& p, std::uint32_t id) {
  p.Request(kEcho, id, Raw{"still serving"});
  auto f = p.ReadStream(id);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->body, "still serving");
}

// A served store whose tests hold handlers at the gate; the gate opens when
// the test ends, so no handler outlives it.
class GatedFixture : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    gate = &gate_;
  }
  void TearDown() override {
    gate_.open.Fire();
    ServerFixture::TearDown();
    gate = nullptr;
  }
  // Waits until n handlers have entered the gate: up to a minute, since
  // starting hundreds of workers is slow under a sanitizer on a loaded machine.
  void AwaitEntered(int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (gate_.entered < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_GE(gate_.entered.load(), n);
  }
  Gate gate_;
};

}  // namespace quernhold::server::testing
