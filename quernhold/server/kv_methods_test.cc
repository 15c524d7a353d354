// The key-value methods through the client over a real socket: opens of
// every kind, one-key calls on values and counters, batches in one
// transaction, views, scans, and the methods of limiters, quotas, configs
// and once's answers.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quernhold/server/methods.h"
#include "quernhold/server/methods_test_util.h"
#include "quernhold/server/server_state.h"
#include "quernhold/server/session.h"
#include "quernhold/server/wire/kv_messages.h"

namespace quernhold::server::testing {
namespace {

namespace m = ::quernhold::server::detail::method;

// Builds a value of kind Bytes that refers to the characters of `b` without copying them, so the
// string passed has to outlive the call that carries the view.
wire::KVValueView Bytes(std::string_view b) { return {.Kind = wire::KVKind::Bytes, .Bytes = b}; }

// Each test starts the server, dials one client connection into `c_` and sends its calls through
// it. `Open` and `One` wrap the fixture's helpers so a test names only the bucket or the call.
class KVMethods : public MethodsFixture {
 protected:
  // The base setup runs first, then `Start`, then `Dial`, so there is a running server for the
  // connection to reach.
  void SetUp() override {
    MethodsFixture::SetUp();
    Start();
    c_ = Dial();
  }
  // Answers the handle number the server gave this bucket on `c_`. Handles are numbered per
  // connection, as HandlesBelongToTheirConnection checks.
  std::uint64_t Open(wire::KVBucket b) { return OpenHandle(c_, m::kKVOpen, b); }
  // Sends one call and decodes its answer as a KVEntry, or carries the wire error when the call is
  // refused. Tests that expect a refusal use `Refused` instead.
  Result<wire::KVEntry> One(wire::Method method, wire::KVCall call) { return Ask<wire::KVEntry>(c_, method, call); }

  client::Conn c_;
};

TEST_F(KVMethods, ValuesRoundTripEveryOneKeyMethod) {
  const std::uint64_t h = Open({.Name = "notes"});
  // A key never set is not an error: the answer is a default KVEntry with Found false, no version
  // and no value.
  auto missing = One(m::kKVGet, {.Handle = h, .Key = "a"});
  ASSERT_TRUE(missing.has_value()) << missing.error().Text();
  EXPECT_EQ(*missing, wire::KVEntry{});

  // With a TTL of 60,000 ms the answer marks the write with Found, carries the new version and a
  // positive expiry, and echoes no value.
  auto set = One(m::kKVSet, {.Handle = h, .Key = "a", .Value = Bytes("one"), .TTL = 60'000ms});
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  EXPECT_TRUE(set->Found);
  ASSERT_TRUE(set->Version.has_value());
  EXPECT_GT(set->Expires, 0);
  EXPECT_EQ(set->Value, wire::KVValue{});

  auto got = One(m::kKVGet, {.Handle = h, .Key = "a"});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Found);
  EXPECT_EQ(got->Value.Bytes, "one");
  // The read reports the same version and expiry the set answered, so the set's answer describes
  // what was stored.
  EXPECT_EQ(got->Version, set->Version);
  EXPECT_EQ(got->Expires, set->Expires);

  // Owners narrow the bucket: the same key under an owner is another key.
  auto owned = One(m::kKVGet, {.Handle = h, .Owners = {"acme"}, .Key = "a"});
  ASSERT_TRUE(owned.has_value()) << owned.error().Text();
  EXPECT_FALSE(owned->Found);

  // Touch gives a live key a new TTL and answers Found. On a key that does not exist it answers
  // Found false rather than an error.
  EXPECT_TRUE(One(m::kKVHas, {.Handle = h, .Key = "a"})->Found);
  EXPECT_TRUE(One(m::kKVTouch, {.Handle = h, .Key = "a", .TTL = 1000ms})->Found);
  EXPECT_FALSE(One(m::kKVTouch, {.Handle = h, .Key = "nobody", .TTL = 1000ms}).value().Found);

  // Set if absent: over a live key it answers the live value and writes nothing.
  auto kept = One(m::kKVSet, {.Handle = h, .Key = "a", .Value = Bytes("two"), .IfAbsent = true});
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  // Here Found false means nothing was written. The live value and the version of the first set
  // come back so the caller sees what it lost to.
  EXPECT_FALSE(kept->Found);
  EXPECT_EQ(kept->Value.Bytes, "one");
  EXPECT_EQ(kept->Version, set->Version);
  // On an absent key the same call writes: Found true and a fresh version, with no value echoed,
  // as for a plain set.
  auto fresh = One(m::kKVSet, {.Handle = h, .Key = "b", .Value = {.Kind = wire::KVKind::Int, .Int = 7}, .IfAbsent = true});
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(fresh->Found);
  EXPECT_TRUE(fresh->Version.has_value());
  EXPECT_EQ(fresh->Value, wire::KVValue{});

  // Take answers the removed value without a version, and the key is gone afterwards.
  auto taken = One(m::kKVTake, {.Handle = h, .Key = "b"});
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->Found);
  EXPECT_EQ(taken->Value, (wire::KVValue{.Kind = wire::KVKind::Int, .Int = 7}));
  EXPECT_FALSE(taken->Version.has_value());
  EXPECT_FALSE(One(m::kKVGet, {.Handle = h, .Key = "b"})->Found);

  // Delete removes one key. Clear, given only a handle, empties the whole bucket, so `c` is gone
  // too.
  ASSERT_TRUE(One(m::kKVDelete, {.Handle = h, .Key = "a"}).has_value());
  EXPECT_FALSE(One(m::kKVHas, {.Handle = h, .Key = "a"})->Found);
  ASSERT_TRUE(One(m::kKVSet, {.Handle = h, .Key = "c", .Value = Bytes("x")}).has_value());
  ASSERT_TRUE(One(m::kKVClear, {.Handle = h}).has_value());
  EXPECT_FALSE(One(m::kKVHas, {.Handle = h, .Key = "c"})->Found);
}

// A must-exist open (a reader's, such as an agent's) makes no bucket: one
// never opened is refused and stays free for its own kind; one that exists
// opens as usual, and a kind it does not hold is still refused.
// A set the client sends alone is answered by the connection's reader; sets sent together go to workers, so that they can share
// a commit. Every one is answered and kept either way.
TEST_F(KVMethods, ALoneSetRunsOnTheReaderAndSetsSentTogetherOnWorkers) {
  const std::uint64_t h = Open({.Name = "paths"});
  // The worker that answered the open may not have let go yet when its
  // answer arrives: a set is lone once no worker of the connection is busy.
  const auto idle = [this] {
    for (int tries = 0; tries < 10000; tries++) {
      bool busy = false;
      for (const auto& session : server_->state().Sessions()) busy = busy || session->WorkersBusy() != 0;
      if (!busy) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  // Each of the three sets is sent only after the previous one is answered and no worker is busy.
  // Each must then be answered by the reader, which the count of 3 below checks.
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(idle());
    ASSERT_TRUE(One(m::kKVSet, {.Handle = h, .Key = "lone" + std::to_string(i), .Value = Bytes("v")}).has_value());
  }

  // A second peer, with client name "together", writes raw frames so several requests can reach
  // the server in one write.
  Peer p = Admin({.Client = "together"});
  p.Request(m::kKVOpen, 1, wire::KVBucket{.Name = "paths"});
  auto opened = p.ReadStream(1);
  ASSERT_TRUE(opened.has_value());
  wire::Handle ph;
  // `Decode` answers an error, which is empty on success, so the check asserts that the handle
  // decoded.
  ASSERT_FALSE(ph.Decode(opened->body));
  std::string together;
  constexpr std::uint32_t kSets = 8;
  // Builds eight REQUEST frames for streams 2 through 9, each carrying END with its own key. They
  // are joined into one buffer and sent with a single `SendRaw`.
  for (std::uint32_t id = 2; id < 2 + kSets; id++) {
    std::string body, frame;
    wire::KVCall{.Handle = ph.Handle, .Key = "together" + std::to_string(id), .Value = Bytes("w")}.Append(body);
    wire::AppendFrame(frame, {.Kind = wire::Kind::Request, .Flags = wire::kEnd, .Method = m::kKVSet, .Stream = id},
                      body);
    together += frame;
  }
  p.SendRaw(together);
  // Workers answer in any order.
  std::set<std::uint32_t> answered;
  // A set's whole answer is one RESPONSE frame flagged END, so collecting eight distinct stream
  // ids means every set was answered.
  while (answered.size() < kSets) {
    auto f = p.ReadKind(wire::Kind::Response);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->h.Flags, wire::kEnd) << "stream " << f->h.Stream;
    answered.insert(f->h.Stream);
  }
  // With eight distinct members, a smallest id of 2 and a largest of 1 + kSets = 9 mean exactly
  // streams 2 through 9 were answered.
  EXPECT_EQ(*answered.begin(), 2u);
  EXPECT_EQ(*answered.rbegin(), 1 + kSets);

  // On the "together" session at least one worker started and the reader answered fewer than all
  // eight sets. Other sessions show exactly the three lone sets.
  for (const auto& session : server_->state().Sessions()) {
    if (session->client() == "together") {
      EXPECT_GE(session->WorkersStarted(), 1);
      EXPECT_LT(session->AnsweredByReader(), kSets);
    } else {
      EXPECT_EQ(session->AnsweredByReader(), 3) << session->client();
    }
  }
  // Every set is kept, whichever side answered it.
  for (int i = 0; i < 3; i++) EXPECT_TRUE(One(m::kKVHas, {.Handle = h, .Key = "lone" + std::to_string(i)})->Found);
  for (std::uint32_t id = 2; id < 2 + kSets; id++)
    EXPECT_TRUE(One(m::kKVHas, {.Handle = h, .Key = "together" + std::to_string(id)})->Found);
}

TEST_F(KVMethods, AMustExistOpenMakesNoBucket) {
  // Both the values kind and the counters kind get the same refusal, with the exact message, for a
  // bucket that was never opened.
  for (bool counters : {false, true}) {
    wire::Error e = Refused(c_, m::kKVOpen, wire::KVBucket{.Name = "later", .Counters = counters, .MustExist = true});
    EXPECT_EQ(e.Message, "invalid request: kv: no bucket \"later\" in this store");
  }
  // Neither refusal fixed the bucket's kind: it opens as counters.
  const std::uint64_t hits = Open({.Name = "later", .Counters = true});
  ASSERT_TRUE(One(m::kKVAdd, {.Handle = hits, .Key = "k", .N = 2}).has_value());
  // A must-exist open of an existing bucket gives a new handle that sees the 2 added through the
  // other handle.
  const std::uint64_t seen = Open({.Name = "later", .Counters = true, .MustExist = true});
  auto got = One(m::kKVGet, {.Handle = seen, .Key = "k"});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Value.Int, 2);
  // Leaving out Counters asks for values, and the existing bucket holds counters, so the refusal
  // names what it holds.
  wire::Error kind = Refused(c_, m::kKVOpen, wire::KVBucket{.Name = "later", .MustExist = true});
  EXPECT_NE(kind.Message.find("holds counters"), std::string::npos) << kind.Message;
}

TEST_F(KVMethods, ReadsWithAConditionCompareTheVersionAsText) {
  const std::uint64_t h = Open({.Name = "v"});
  auto set = One(m::kKVSet, {.Handle = h, .Key = "k", .Value = Bytes("v")});
  ASSERT_TRUE(set.has_value());
  // The version is an opaque string taken from the set's answer and sent back unchanged as the
  // condition.
  const std::string version = *set->Version;
  EXPECT_TRUE(One(m::kKVHas, {.Handle = h, .Key = "k", .IfVersion = version})->Found);
  std::string upper = version;
  // The cast to unsigned char keeps `std::toupper` defined for every byte, including negative
  // chars.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* what;
    wire::KVCall call;
    const char* text;
  };
  // Each case goes through Has: a wrong version, a version on a missing key, and IfAbsent on a
  // live key. All of them give "conflict" with the quoted text.
  const Case cases[] = {
      {"another version", {.Handle = h, .Key = "k", .IfVersion = "zz"}, "is no longer at the version read"},
      {"a missing key", {.Handle = h, .Key = "gone", .IfVersion = version}, "is no longer at the version read"},
      {"a live key read as absent", {.Handle = h, .Key = "k", .IfAbsent = true}, "holds a value, which was absent"},
  };
  for (const Case& c : cases) {
    wire::Error e = Refused(c_, m::kKVHas, c.call);
    EXPECT_EQ(e.Code, "conflict") << c.what;
    EXPECT_NE(e.Message.find(c.text), std::string::npos) << c.what << ": " << e.Message;
  }
  // Only a version with letters changes when uppercased. When it does change, the refusal shows
  // the comparison is exact, case-sensitive text.
  if (upper != version) {
    EXPECT_EQ(Refused(c_, m::kKVGet, wire::KVCall{.Handle = h, .Key = "k", .IfVersion = upper}).Code, "conflict");
  }
  // An IfVersion of "-1" is answered "invalid", not "conflict" as "zz" is above.
  EXPECT_EQ(Refused(c_, m::kKVDelete, wire::KVCall{.Handle = h, .Key = "k", .IfVersion = "-1"}).Code, "invalid");
}

TEST_F(KVMethods, CountersAndTheMethodsEachKindRefuses) {
  const std::uint64_t n = Open({.Name = "hits", .Counters = true});
  // A counter never added reads as Found with Int 0, not as missing.
  EXPECT_EQ(*One(m::kKVGet, {.Handle = n, .Key = "x"}), (wire::KVEntry{.Found = true, .Value = {.Kind = wire::KVKind::Int}}));
  // Add 5 from 0 gives 5. Max 3 keeps 5 because it is lower, and Max 9 raises it to 9.
  EXPECT_EQ(One(m::kKVAdd, {.Handle = n, .Key = "x", .N = 5})->Value.Int, 5);
  EXPECT_EQ(One(m::kKVMax, {.Handle = n, .Key = "x", .N = 3})->Value.Int, 5);
  EXPECT_EQ(One(m::kKVMax, {.Handle = n, .Key = "x", .N = 9})->Value.Int, 9);
  ASSERT_TRUE(One(m::kKVDelete, {.Handle = n, .Key = "x"}).has_value());
  // After a delete the counter reads 0 again.
  EXPECT_EQ(One(m::kKVGet, {.Handle = n, .Key = "x"})->Value.Int, 0);

  const std::uint64_t v = Open({.Name = "vals"});
  const std::uint64_t cfg = Open({.Name = "app", .Config = true});
  const std::uint64_t lim = Open({.Name = "api", .Rate = 10, .Per = 1000ms});
  const std::uint64_t once = Open({.Name = "receipts", .Once = true});
  // A quota with a single window allowing 3 per minute.
  const std::uint64_t quota = Open({.Name = "mail", .Windows = {{.Name = "minute", .Limit = 3, .Per = 60'000ms}}});
  struct Case {
    std::uint64_t handle;
    wire::Method method;
    const char* text;
  };
  // Each case pairs a handle's kind with a method that kind does not take; handle 99 was never
  // opened. Each is checked for its exact message.
  const Case cases[] = {
      {v, m::kKVAdd, "0x0108 is a counters' method; this handle holds values"},
      {n, m::kKVSet, "0x0104 is a values' method; this handle holds counters"},
      {cfg, m::kKVGet, "kv: \"app\" is a config, which takes configure and watch, not a call of values or counters"},
      {lim, m::kKVGet, "kv: \"api\" is a limiter, which takes allow, not a call of values or counters"},
      {once, m::kKVSet, "0x0104 on once's answers, which take run, get and delete"},
      {quota, m::kKVGet, "kv: \"mail\" is a quota, which takes allow, usage, refund and delete, outside any batch"},
      {n, m::kKVScan, "kv: \"hits\" is not a bucket of values, which scan reads"},
      {v, m::kKVAllow, "kv: \"vals\" is not a limiter or a quota, which allow asks"},
      {lim, m::kKVUsage, "kv: \"api\" is not a quota"},
      {v, m::kKVWatch, "kv: \"vals\" is not a config, which watch follows"},
      {v, m::kKVRun, "kv: \"vals\" is not once's answers, which run keeps"},
      {99, m::kKVGet, "no handle 99 is open on this connection"},
  };
  // Every case is refused with code "invalid" and a message prefixed "invalid request: ".
  for (const Case& c : cases) {
    wire::Error e = Refused(c_, c.method, wire::KVCall{.Handle = c.handle, .Key = "k"});
    EXPECT_EQ(e.Code, "invalid") << c.text;
    EXPECT_EQ(e.Message, std::string("invalid request: ") + c.text);
  }
  // Several kinds in one open open nothing; Burst alone opens values.
  wire::Error twice = Refused(c_, m::kKVOpen, wire::KVBucket{.Name = "both", .Counters = true, .Rate = 5});
  EXPECT_EQ(twice.Code, "invalid");
  const std::uint64_t burst = Open({.Name = "burst", .Burst = 4});
  EXPECT_TRUE(One(m::kKVSet, {.Handle = burst, .Key = "k", .Value = Bytes("v")}).has_value());
  // A TTL past what nanoseconds hold is refused, not wrapped around.
  EXPECT_EQ(Refused(c_, m::kKVSet, wire::KVCall{.Handle = v, .Key = "k", .TTL = std::chrono::milliseconds(INT64_MAX / 1000)}).Code,
            "invalid");
  // An INT64_MAX/1000 ms TTL is about 9.2e15 ms, or 9.2e21 ns, past int64's 9.2e18. The same holds
  // for INT64_MAX/10 ms as a bucket's DefaultTTL, which is refused at open.
  EXPECT_EQ(Refused(c_, m::kKVOpen, wire::KVBucket{.Name = "long", .DefaultTTL = std::chrono::milliseconds(INT64_MAX / 10)}).Code,
            "invalid");
}

TEST_F(KVMethods, ABatchIsOneTransactionAndAViewOnlyReads) {
  const std::uint64_t v = Open({.Name = "vals"});
  const std::uint64_t n = Open({.Name = "counts", .Counters = true});
  // Three calls across two buckets run in one transaction. Results come back in call order: call 1
  // shows the add of 2, and call 2 reads the value set by call 0.
  auto ok = Ask<wire::KVResults>(c_, m::kKVBatch,
                                 wire::KVCalls{{{m::kKVSet, {.Handle = v, .Key = "a", .Value = Bytes("1")}},
                                                {m::kKVAdd, {.Handle = n, .Key = "a", .N = 2}},
                                                {m::kKVGet, {.Handle = v, .Key = "a"}}}});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  ASSERT_EQ(ok->Entries.size(), 3u);
  EXPECT_EQ(ok->Entries[1].Value.Int, 2);
  EXPECT_EQ(ok->Entries[2].Value.Bytes, "1");

  // A stale condition at call 1 undoes the set of call 0.
  wire::Error stale = Refused(c_, m::kKVBatch,
                              wire::KVCalls{{{m::kKVSet, {.Handle = v, .Key = "b", .Value = Bytes("2")}},
                                             {m::kKVGet, {.Handle = v, .Key = "a", .IfVersion = "zz"}}}});
  // The refusal names the failing call in `What["call"]` and in the message's prefix, and the
  // absence of "b" shows that call 0 was undone.
  EXPECT_EQ(stale.Code, "conflict");
  EXPECT_EQ(stale.What["call"], "1");
  EXPECT_TRUE(stale.Message.starts_with("call 1 of the batch: ")) << stale.Message;
  EXPECT_FALSE(One(m::kKVHas, {.Handle = v, .Key = "b"})->Found);

  struct Case {
    wire::Method outer;
    wire::KVCalls calls;
    const char* message;
  };
  // A scan inside a batch, a set inside a view, and an unknown handle inside a batch are each
  // reported with the index of the offending call. An empty batch is refused with no call prefix.
  const Case cases[] = {
      {m::kKVBatch, {{{m::kKVSet, {.Handle = v, .Key = "c", .Value = Bytes("3")}}, {m::kKVScan, {.Handle = v}}}},
       "call 1 of the batch: invalid request: 0x010d in a batch"},
      {m::kKVView, {{{m::kKVGet, {.Handle = v, .Key = "a"}}, {m::kKVSet, {.Handle = v, .Key = "c", .Value = Bytes("3")}}}},
       "call 1 of the batch: invalid request: 0x0104 in a view, which reads"},
      {m::kKVBatch, {{{m::kKVSet, {.Handle = v, .Key = "c", .Value = Bytes("3")}}, {m::kKVGet, {.Handle = 77}}}},
       "call 1 of the batch: invalid request: no handle 77 is open on this connection"},
      {m::kKVBatch, {}, "invalid request: a batch of no calls"},
  };
  for (const Case& c : cases) {
    wire::Error e = Refused(c_, c.outer, c.calls);
    EXPECT_EQ(e.Code, "invalid");
    EXPECT_EQ(e.Message, c.message);
  }
  // Every refused case above included a set of "c", and none of them wrote it.
  EXPECT_FALSE(One(m::kKVHas, {.Handle = v, .Key = "c"})->Found) << "a refused batch wrote";
  // A view of reads only is answered, and Has on a missing key comes back with Found false.
  auto view = Ask<wire::KVResults>(c_, m::kKVView,
                                   wire::KVCalls{{{m::kKVGet, {.Handle = v, .Key = "a"}}, {m::kKVHas, {.Handle = v, .Key = "zz"}}}});
  ASSERT_TRUE(view.has_value()) << view.error().Text();
  EXPECT_EQ(view->Entries[0].Value.Bytes, "1");
  EXPECT_FALSE(view->Entries[1].Found);
}

TEST_F(KVMethods, AScanPagesThroughTheBucket) {
  const std::uint64_t v = Open({.Name = "pages"});
  // Writes 150 keys, "k000" to "k149". The zero padding makes text order match numeric order, and
  // each value equals its key.
  for (int i = 0; i < 150; i++) {
    const std::string key = Sprintf("k%03d", i);
    ASSERT_TRUE(One(m::kKVSet, {.Handle = v, .Key = key, .Value = Bytes(key)}).has_value());
  }
  std::vector<std::string> keys;
  std::string after;
  // Each page starts after the previous trailer's After, and the loop stops when More is false.
  // With a default page of 100, the 150 keys take two pages: 100, then 50.
  for (int page = 0; page < 3; page++) {
    Streamed s = Stream(c_, m::kKVScan, wire::KVCall{.Handle = v, .After = after});
    ASSERT_FALSE(s.err) << s.err.Text();
    wire::KVPage trailer;
    ASSERT_FALSE(trailer.Decode(s.trailer));
    for (const std::string& item : s.items) {
      wire::KVEntry e;
      ASSERT_FALSE(e.Decode(item));
      // A scanned entry leaves Found false even though it carries its value and version.
      EXPECT_FALSE(e.Found);
      EXPECT_EQ(e.Value.Bytes, e.Key);
      EXPECT_TRUE(e.Version.has_value());
      keys.push_back(e.Key);
    }
    if (page == 0) {
      EXPECT_EQ(s.items.size(), 100u) << "the engine's default page";
    }
    if (!trailer.More) break;
    after = trailer.After;
  }
  // All 150 keys came back once, in key order, across the pages.
  ASSERT_EQ(keys.size(), 150u);
  EXPECT_EQ(keys.front(), "k000");
  EXPECT_EQ(keys.back(), "k149");
}

TEST_F(KVMethods, LimitersAndQuotasAnswerAllowUsageAndRefund) {
  const std::uint64_t lim = Open({.Name = "api", .Rate = 2, .Per = 60'000ms});
  auto first = Ask<wire::KVAllowance>(c_, m::kKVAllow, wire::KVCall{.Handle = lim, .Key = "u"});  // N 0 asks one
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_TRUE(first->OK);
  // With a rate of 2 per minute, the first allow leaves 1. A limiter reports no windows; only
  // quotas do.
  EXPECT_EQ(first->Left, 1u);
  EXPECT_TRUE(first->Windows.empty());
  ASSERT_TRUE(Ask<wire::KVAllowance>(c_, m::kKVAllow, wire::KVCall{.Handle = lim, .Key = "u"})->OK);
  // The third allow within the minute is denied, with Left 0 and a positive wait before retrying.
  auto denied = Ask<wire::KVAllowance>(c_, m::kKVAllow, wire::KVCall{.Handle = lim, .Key = "u"});
  ASSERT_TRUE(denied.has_value());
  EXPECT_FALSE(denied->OK);
  EXPECT_EQ(denied->Left, 0u) << "a limiter's Left never goes below 0 on the wire";
  EXPECT_GT(denied->RetryAfter, 0u);
  // Asking for N = 3 at once, more than the rate of 2, is refused as invalid rather than denied.
  EXPECT_EQ(Refused(c_, m::kKVAllow, wire::KVCall{.Handle = lim, .Key = "u", .N = 3}).Code, "invalid");

  const std::uint64_t q = Open({.Name = "mail",
                                .Windows = {{.Name = "minute", .Limit = 2, .Per = 60'000ms},
                                            {.Name = "day", .Limit = 10, .Per = 86'400'000ms}}});
  // Usage before any allow already lists both windows, in the order the open gave them.
  auto used = Ask<wire::KVAllowance>(c_, m::kKVUsage, wire::KVCall{.Handle = q, .Key = "u"});
  ASSERT_TRUE(used.has_value()) << used.error().Text();
  ASSERT_EQ(used->Windows.size(), 2u);
  EXPECT_EQ(used->Windows[0].Name, "minute");
  EXPECT_EQ(used->Windows[1].Name, "day");
  // N = 2 fills the minute window at once: Used 2, Left 0, and a positive reset time.
  auto a = Ask<wire::KVAllowance>(c_, m::kKVAllow, wire::KVCall{.Handle = q, .Key = "u", .N = 2});
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->OK);
  EXPECT_EQ(a->Windows[0].Used, 2u);
  EXPECT_EQ(a->Windows[0].Left, 0u);
  EXPECT_GT(a->Windows[0].ResetAt, 0);
  // One more is denied by the minute window even though the day window still has room.
  EXPECT_FALSE(Ask<wire::KVAllowance>(c_, m::kKVAllow, wire::KVCall{.Handle = q, .Key = "u"})->OK);
  // A refund of the default amount frees room, so the next allow is granted.
  ASSERT_TRUE(Ask<wire::Empty>(c_, m::kKVRefund, wire::KVCall{.Handle = q, .Key = "u"}).has_value());
  EXPECT_TRUE(Ask<wire::KVAllowance>(c_, m::kKVAllow, wire::KVCall{.Handle = q, .Key = "u"})->OK);
  // Delete on a quota key resets its usage, so the minute window reads 0 used.
  ASSERT_TRUE(One(m::kKVDelete, {.Handle = q, .Key = "u"}).has_value());
  EXPECT_EQ(Ask<wire::KVAllowance>(c_, m::kKVUsage, wire::KVCall{.Handle = q, .Key = "u"})->Windows[0].Used, 0u);
}

TEST_F(KVMethods, AWatchSendsTheWholeConfigAfterEachConfigure) {
  const std::uint64_t cfg = Open({.Name = "app", .Config = true});
  // Set is a flat list of path and JSON-text pairs: here a = 1 and b = "x".
  ASSERT_TRUE(Ask<wire::Empty>(c_, m::kKVConfigure, wire::KVConfigChange{.Handle = cfg, .Set = {"a", "1", "b", "\"x\""}})
                  .has_value());
  // Opens the watch as a stream; the first Response is its acknowledgement, and each later item is
  // a KVKept holding the whole config.
  auto st = c_.Open(Context(), m::kKVWatch, wire::KVCall{.Handle = cfg}, true);
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->Response(Context()).has_value());
  // Reads one item and decodes it, failing the test when no item arrives or the body does not
  // decode.
  auto next = [&] {
    wire::KVKept k;
    auto item = st->Next(Context());
    EXPECT_TRUE(item.has_value());
    if (item) {
      EXPECT_FALSE(k.Decode(item->body));
    }
    return k;
  };
  // The first item, sent right after the watch opens, holds the config as it stands.
  wire::KVKept now = next();
  EXPECT_EQ(now.Fields, (std::vector<std::string>{"a", "1", "b", "\"x\""}));
  // A path both set and removed ends removed.
  client::Conn other = Dial();
  ASSERT_TRUE(Ask<wire::Empty>(c_, m::kKVConfigure,
                               wire::KVConfigChange{.Handle = cfg, .Set = {"b", "2", "c", "true"}, .Remove = {"b"}})
                  .has_value());
  wire::KVKept later = next();
  // Changes grows by one for each configure, and the fields hold a and c, without b.
  EXPECT_EQ(later.Changes, now.Changes + 1);
  EXPECT_EQ(later.Fields, (std::vector<std::string>{"a", "1", "c", "true"}));
  // A value that is not valid JSON text is refused as invalid.
  EXPECT_EQ(Refused(c_, m::kKVConfigure, wire::KVConfigChange{.Handle = cfg, .Set = {"bad", "{not json"}}).Code, "invalid");
  // The watch ends only when the client cancels it.
  ASSERT_FALSE(st->Cancel());
  for (;;) {
    auto item = st->Next(Context());
    if (!item) {
      EXPECT_EQ(WireError(item.error()).Code, "cancelled");
      break;
    }
    ASSERT_FALSE(item->last) << "the watch ended by itself";
  }
}

TEST_F(KVMethods, RunAsksTheClientOnceAndKeepsItsAnswer) {
  const std::uint64_t h = Open({.Name = "receipts", .Once = true});
  // Opens a run stream with the client's side still open and reads the first response. A Found
  // answer is a kept one and ends the stream. Otherwise the client sends its answer, empty when
  // none is given, as one DATA that ends its side only when `last` is true, then reads the trailer
  // or the error.
  auto run = [&](const std::string& key, std::optional<wire::KVEntry> answer, bool last = true) -> Streamed {
    Streamed out;
    auto st = c_.Open(Context(), m::kKVRun, wire::KVCall{.Handle = h, .Key = key}, false);
    EXPECT_TRUE(st.has_value());
    auto first = st->Response(Context());
    if (!first) {
      out.err = first.error();
      return out;
    }
    out.first = *first;
    wire::KVEntry e;
    EXPECT_FALSE(e.Decode(*first));
    if (e.Found) return out;  // a kept answer: RESPONSE with END
    std::string body;
    if (answer) answer->Append(body);
    EXPECT_FALSE(st->Send(Context(), body, last));
    auto end = st->Next(Context());
    if (!end) out.err = end.error();
    else out.trailer = end->body;
    return out;
  };
  // The client's failure keeps nothing, and the stream ends with a trailer.
  Streamed failed = run("k", wire::KVEntry{.Found = false});
  EXPECT_FALSE(failed.err) << failed.err.Text();
  // An answer in a DATA that does not end the client's side is refused.
  Streamed open = run("k", wire::KVEntry{.Found = true, .Value = {.Kind = wire::KVKind::Int, .Int = 1}}, false);
  EXPECT_EQ(WireError(open.err).Code, "invalid");
  // After both attempts "k" holds nothing, so the refused answer was not kept either.
  EXPECT_FALSE(One(m::kKVGet, {.Handle = h, .Key = "k"})->Found);
  // A Found answer of 42 with the client's side ended is kept.
  Streamed computed = run("k", wire::KVEntry{.Found = true, .Value = {.Kind = wire::KVKind::Int, .Int = 42}});
  EXPECT_FALSE(computed.err) << computed.err.Text();
  // Now kept: one RESPONSE with the answer, the client is not asked.
  Streamed kept = run("k", std::nullopt);
  wire::KVEntry e;
  ASSERT_FALSE(e.Decode(kept.first));
  EXPECT_TRUE(e.Found);
  EXPECT_EQ(e.Value.Int, 42);
  // The kept answer also reads through get, and delete removes it.
  EXPECT_EQ(One(m::kKVGet, {.Handle = h, .Key = "k"})->Value.Int, 42);
  ASSERT_TRUE(One(m::kKVDelete, {.Handle = h, .Key = "k"}).has_value());
  // Even a batch holding one read of once's answers is refused, naming call 0.
  EXPECT_EQ(Refused(c_, m::kKVBatch, wire::KVCalls{{{m::kKVGet, {.Handle = h, .Key = "k"}}}}).Message,
            "call 0 of the batch: invalid request: once's answers join no batch or view");
}

TEST_F(KVMethods, HandlesBelongToTheirConnection) {
  const std::uint64_t h = Open({.Name = "mine"});
  client::Conn other = Dial();
  // The handle number from `c_` means nothing on another connection, so the same number is refused
  // there.
  wire::Error e = Refused(other, m::kKVGet, wire::KVCall{.Handle = h, .Key = "k"});
  EXPECT_EQ(e.Code, "invalid");
  EXPECT_EQ(e.Message, Sprintf("invalid request: no handle %d is open on this connection", h));
}

}  // namespace
}  // namespace quernhold::server::testing
