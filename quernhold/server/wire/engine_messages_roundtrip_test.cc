// Every engine message, random values: Append, Decode, equal; written again,
// the same bytes. Also writes the fuzz target's seed corpus on request.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/server/wire/message_gen.h"
#include "quernhold/server/wire/message_kinds.h"
#include "quernhold/server/wire/msgpack_reader.h"
#include "quernhold/server/wire/test_bytes.h"

namespace quernhold::server::wire {
namespace {

using testing::Gen;

// Declared only; every message kind used below has its own specialization, so a kind missing one
// fails to link rather than running with default values.
template <class T>
T Make(Gen& g);

// The one-line makers fill every field from g in the order of the designated initializers, so a
// fixed seed gives the same message on each run.
template <> Handle Make(Gen& g) { return {.Handle = g.Uint()}; }
template <> Empty Make(Gen&) { return {}; }
template <> Clock Make(Gen& g) { return {.At = g.Int(), .Advance = g.Ms()}; }

// Names and keys that the protocol writes as str come from g.Utf8(), and opaque ones from
// g.Bytes(); the tests in the second file show that a str writer replaces bad UTF-8, so text-only
// fields must get valid text here or the round trip would not compare equal.
template <> BlobsBucket Make(Gen& g) { return {.Name = g.Utf8(), .DefaultTTL = g.Ms(), .MaxSize = g.Uint()}; }
// Optional fields go through g.Maybe, so both absent and present values are covered, including an
// empty ContentType and a Size of 0, which the presence test treats as distinct from absent.
template <> BlobsCall Make(Gen& g) {
  return {.Handle = g.Uint(), .Owners = g.List<std::string>([&] { return g.Bytes(); }), .Key = g.Utf8(),
          .To = g.Utf8(), .ContentType = g.Maybe<std::string>([&] { return g.Utf8(); }), .Meta = g.Names(),
          .TTL = g.Ms(), .ExpireAt = g.Int(), .Size = g.Maybe<std::int64_t>([&] { return g.NonNeg(); }),
          .IfMatch = g.Utf8(), .IfNoneMatch = g.Coin(), .Prefix = g.Utf8(), .After = g.Utf8(), .Limit = g.Uint(),
          .Offset = g.NonNeg(), .Length = g.NonNeg()};
}
// Half of the objects are the default value with Found false, which the pinned encodings write as
// an empty map; the rest set Found and fill every field.
template <> BlobsObject Make(Gen& g) {
  if (g.Coin()) return {};
  return {.Found = true, .Key = g.Utf8(), .Size = g.NonNeg(), .ETag = g.Utf8(), .ContentType = g.Utf8(),
          .Modified = g.Int(), .Expires = g.Int(), .Meta = g.Names()};
}
template <> BlobsTotal Make(Gen& g) { return {.Objects = g.Int(), .Bytes = g.Int()}; }
template <> BlobsPage Make(Gen& g) { return {.More = g.Coin(), .After = g.Utf8()}; }

// B is the byte type of the value: std::string_view for calls, std::string for entries. The bytes
// go through g.Keep before B is built from them, as every view-typed field filled in this file
// does.
template <class B>
BasicKVValue<B> MakeValue(Gen& g) {
  // The three branches give the three value kinds in turn: a default value with no kind set, an
  // integer, and bytes.
  switch (g.Below(3)) {
    case 0: return {};
    case 1: return {.Kind = KVKind::Int, .Int = g.Int()};
    default: return {.Kind = KVKind::Bytes, .Bytes = B(g.Keep(g.Bytes()))};
  }
}
// Windows is a list of three-field windows, so a bucket may carry none, one or several.
template <> KVBucket Make(Gen& g) {
  return {.Name = g.Utf8(), .Counters = g.Coin(), .DefaultTTL = g.Ms(), .Sliding = g.Ms(), .LoseAtMost = g.Ms(),
          .Config = g.Coin(), .Rate = g.Uint(), .Per = g.Ms(), .Burst = g.Uint(), .Once = g.Coin(),
          .Windows = g.List<KVWindow>([&] { return KVWindow{g.Utf8(), g.Uint(), g.Ms()}; }),
          .MustExist = g.Coin()};
}
// The handle is drawn into a local before the owner loop, so the draw order from g stays fixed and
// is not left to the order in which the braced initializer runs.
template <> KVCall Make(Gen& g) {
  const std::uint64_t handle = g.Uint();
  KVOwners owners;  // at times more than are kept in place
  // A coin picks the bound on the owner count, either 4 or three times kInPlace, so calls fall on
  // both sides of the in-place room of KVOwners.
  for (std::uint64_t i = g.Below(g.Coin() ? 4 : 3 * KVOwners::kInPlace); i > 0; i--) owners.push_back(g.Keep(g.Bytes()));
  // Key and Value are views, so their bytes go through g.Keep, while IfVersion and After own their
  // strings.
  return {.Handle = handle, .Owners = std::move(owners),
          .Key = g.Keep(g.Bytes()), .Value = MakeValue<std::string_view>(g), .TTL = g.Ms(), .ExpireAt = g.Int(),
          .IfVersion = g.Maybe<std::string>([&] { return g.Bytes(); }), .IfAbsent = g.Coin(), .N = g.Int(),
          .After = g.Bytes(), .Limit = g.Uint()};
}
template <> KVEntry Make(Gen& g) {
  return {.Found = g.Coin(), .Value = MakeValue<std::string>(g),
          .Version = g.Maybe<std::string>([&] { return g.Bytes(); }), .Expires = g.Int(), .Key = g.Bytes()};
}
template <> KVPage Make(Gen& g) { return {.More = g.Coin(), .After = g.Bytes()}; }
template <> KVCalls Make(Gen& g) {
  return {.Calls = g.List<KVOperation>([&] {
            // The method is drawn over the whole u16 range, 0 to 65535; the refusal test shows
            // that 65536 is rejected on decode.
            return KVOperation{static_cast<std::uint16_t>(g.Below(65536)), Make<KVCall>(g)};
          })};
}
template <> KVResults Make(Gen& g) { return {.Entries = g.List<KVEntry>([&] { return Make<KVEntry>(g); })}; }
template <> KVAllowance Make(Gen& g) {
  return {.OK = g.Coin(), .Left = g.Uint(), .RetryAfter = g.Uint(), .Windows = g.List<KVWindowUsage>([&] {
            return KVWindowUsage{g.Utf8(), g.Uint(), g.Uint(), g.Uint(), g.Int()};
          })};
}
// Builds a flat list of path and JSON strings taken two at a time, so the count is always even (0,
// 2 or 4); an odd count is a refusal, as the odd set and odd fields cases in the second file show.
std::vector<std::string> Pairs(Gen& g) {
  std::vector<std::string> out;
  for (std::uint64_t i = g.Below(3); i > 0; i--) out.push_back(g.Utf8()), out.push_back(g.Utf8());
  return out;
}
template <> KVConfigChange Make(Gen& g) { return {.Handle = g.Uint(), .Set = Pairs(g), .Remove = g.Strs()}; }
template <> KVKept Make(Gen& g) { return {.Changes = g.Uint(), .Fields = Pairs(g)}; }

// Shared by queues and jobs, and wrapped in g.Maybe by both, so a schedule or repeat may be
// absent.
Repeat MakeRepeat(Gen& g) { return {.Cron = g.Utf8(), .Zone = g.Utf8(), .Every = g.Ms()}; }
template <> JobsQueue Make(Gen& g) {
  return {.Name = g.Utf8(), .Lease = g.Ms(), .MaxAttempts = g.Uint(), .BackoffFirst = g.Ms(),
          .BackoffMost = g.Ms(), .MaxWaiting = g.Uint(), .KeepFailed = g.Ms(), .KeepDone = g.Ms(),
          .Schedule = g.Maybe<Repeat>([&] { return MakeRepeat(g); }), .MaxRunning = g.Uint(), .In = g.Utf8(),
          .MustExist = g.Coin()};
}
// A job inside a batch or a change, built by this helper rather than by a Make specialization.
JobsJob MakeJob(Gen& g) {
  return {.Value = g.Utf8(), .Key = g.Utf8(), .At = g.Int(), .After = g.Ms(),
          .Repeat = g.Maybe<Repeat>([&] { return MakeRepeat(g); })};
}
template <> JobsBatch Make(Gen& g) { return {.Handle = g.Uint(), .Jobs = g.List<JobsJob>([&] { return MakeJob(g); })}; }
template <> JobsChange Make(Gen& g) { return {.Handle = g.Uint(), .Job = MakeJob(g)}; }
template <> JobsKey Make(Gen& g) { return {.Handle = g.Uint(), .Key = g.Utf8()}; }
template <> JobsEntry Make(Gen& g) {
  return {.Found = g.Coin(), .Key = g.Utf8(), .Value = g.Utf8(), .At = g.Int(), .Attempt = g.Uint(),
          .State = g.Below(6), .Err = g.Utf8(), .Repeat = g.Utf8(), .Ahead = g.Uint(), .Progress = g.Utf8(),
          .Ran = g.Int(), .Took = g.Uint()};
}
template <> JobsLease Make(Gen& g) { return {.Handle = g.Uint(), .Lease = g.Ms()}; }
template <> JobsHeld Make(Gen& g) {
  return {.Found = g.Coin(), .Job = g.Uint(), .Key = g.Utf8(), .Value = g.Utf8(), .At = g.Int(),
          .Attempt = g.Uint(), .Cancelled = g.Coin()};
}
// How is drawn below 8. Err and Progress go through g.Keep, so these fields are views into kept
// strings, and After is optional so that absent and zero milliseconds are both covered.
template <> JobsOutcome Make(Gen& g) {
  return {.Job = g.Uint(), .How = g.Below(8), .Err = g.Keep(g.Utf8()), .At = g.Int(),
          .After = g.Maybe<std::chrono::milliseconds>([&] { return g.Ms(); }), .Progress = g.Keep(g.Utf8())};
}
template <> JobsOutcomes Make(Gen& g) {
  return {.Outcomes = g.List<JobsOutcome>([&] { return Make<JobsOutcome>(g); })};
}
// Each element is either nullopt, written as nil, or an Error, which covers lists with ok and
// failed entries mixed in any order.
template <> JobsSettled Make(Gen& g) {
  return {.Errors = g.List<std::optional<Error>>([&] {
            return g.Maybe<Error>([&] { return Error{.Code = g.Utf8(), .Message = g.Utf8(), .What = g.Names()}; });
          })};
}
template <> JobsAnswer Make(Gen& g) { return {.Job = g.Uint(), .Name = g.Utf8(), .Answer = g.Utf8()}; }
template <> JobsKept Make(Gen& g) { return {.Found = g.Coin(), .Answer = g.Utf8()}; }
template <> JobsQuery Make(Gen& g) {
  return {.Handle = g.Uint(), .Prefix = g.Utf8(), .State = g.Uint(), .After = g.Utf8(), .Limit = g.Uint()};
}
template <> JobsPage Make(Gen& g) { return {.More = g.Coin(), .After = g.Utf8()}; }
template <> JobsWorkers Make(Gen& g) {
  return {.Handle = g.Uint(), .Workers = g.Uint(), .Timeout = g.Ms(), .UntilIdle = g.Coin(), .Cancels = g.Coin()};
}

// V is the value variant (SQLArg or SQLValue) and B the byte type; the six cases cover null,
// integer, float, bool, text and bytes, so each alternative is encoded.
template <class V, class B>
V MakeSQL(Gen& g) {
  switch (g.Below(6)) {
    case 0: return SQLNull{};
    case 1: return g.Int();
    case 2: return g.Float();
    case 3: return g.Coin();
    case 4: return g.Utf8();
    default: return SQLBytesOf<B>{B(g.Keep(g.Bytes()))};
  }
}
SQLStatement MakeStatement(Gen& g, bool inBatch) {
  SQLStatement s{.Handle = inBatch ? 0 : g.Uint(), .SQL = g.Utf8(),
                 .Args = g.List<SQLArg>([&] { return MakeSQL<SQLArg, std::string_view>(g); }),
                 .Write = g.Coin(), .Rows = g.Coin()};
  // Named arguments go into a keyed map, so a repeated name from g.Utf8() overwrites the earlier
  // entry, and no name is ever sent twice.
  for (std::uint64_t i = g.Below(3); i > 0; i--) s.Named[g.Utf8()] = MakeSQL<SQLArg, std::string_view>(g);
  return s;
}
std::vector<SQLValue> MakeRow(Gen& g) { return g.List<SQLValue>([&] { return MakeSQL<SQLValue, std::string>(g); }); }
template <> SQLDatabase Make(Gen& g) {
  return {.Name = g.Utf8(), .Migrations = g.List<SQLMigration>([&] { return SQLMigration{g.Utf8(), g.Utf8()}; }),
          .ReadOnly = g.Coin()};
}
// A single statement carries its own handle, unlike the statements inside SQLStatements.
template <> SQLStatement Make(Gen& g) { return MakeStatement(g, false); }
template <> SQLStatements Make(Gen& g) {
  return {.Handle = g.Uint(), .Statements = g.List<SQLStatement>([&] { return MakeStatement(g, true); }),
          .Read = g.Coin(), .Jobs = g.List<JobsBatch>([&] { return Make<JobsBatch>(g); })};
}
template <> SQLDone Make(Gen& g) { return {.Changes = g.Int(), .LastID = g.Int()}; }
template <> SQLColumns Make(Gen& g) { return {.Columns = g.Strs()}; }
template <> SQLRow Make(Gen& g) { return {.Values = MakeRow(g)}; }
template <> SQLResults Make(Gen& g) {
  return {.Results = g.List<SQLResult>([&] {
            // A result is either a Done with changes and last id, or columns with rows; the two
            // shapes are never mixed in one result.
            if (g.Coin()) return SQLResult{.Done = {g.Int(), g.Int()}};
            return SQLResult{.Columns = g.Strs(), .Rows = g.List<std::vector<SQLValue>>([&] { return MakeRow(g); })};
          })};
}

std::vector<RecordField> MakeFields(Gen& g) {
  return g.List<RecordField>([&] { return RecordField{g.Bytes(), g.Bytes()}; });
}
// Context and Attrs are field lists of key and value bytes, written as keys 8 and 9; FieldByField
// below shows their flat layout.
template <> Record Make(Gen& g) {
  return {.At = g.Int(), .Stream = g.Bytes(), .Name = g.Bytes(),
          .Level = g.Maybe<std::int64_t>([&] { return g.Int(); }),
          .Body = g.Maybe<std::string>([&] { return g.Bytes(); }),
          .TraceID = g.Maybe<std::string>([&] { return g.Bytes(); }),
          .SpanID = g.Maybe<std::string>([&] { return g.Bytes(); }), .Context = MakeFields(g), .Attrs = MakeFields(g)};
}
template <> RecordsBatch Make(Gen& g) { return {.Records = g.List<Record>([&] { return Make<Record>(g); })}; }
// Budget is a three-value aggregate filled positionally from g.Uint().
template <> RecordsQuery Make(Gen& g) {
  return {.From = g.Int(), .To = g.Int(), .Streams = g.List<std::string>([&] { return g.Bytes(); }),
          .Names = g.List<std::string>([&] { return g.Bytes(); }),
          .MinLevel = g.Maybe<std::int64_t>([&] { return g.Int(); }),
          .TraceID = g.Maybe<std::string>([&] { return g.Bytes(); }), .Attrs = MakeFields(g),
          .Context = MakeFields(g), .Newest = g.Coin(), .Limit = g.Uint(),
          .Budget = {g.Uint(), g.Uint(), g.Uint()}, .Search = g.Utf8()};
}
template <> RecordsPage Make(Gen& g) { return {.More = g.Coin(), .From = g.Int(), .To = g.Int()}; }
template <> RecordsCursor Make(Gen& g) {
  return {.Segment = g.Int(), .Row = g.Int(), .Limit = g.Uint(), .Expired = g.Uint()};
}
template <> RecordsStream Make(Gen& g) { return {.Stream = g.Bytes()}; }
template <> RecordsDamage Make(Gen& g) {
  return {.Stream = g.Bytes(), .Segment = g.Int(), .HeadRow = g.Int(), .From = g.Int(), .To = g.Int(),
          .Reason = g.Utf8()};
}
template <> RecordsDamages Make(Gen& g) {
  return {.Damages = g.List<RecordsDamage>([&] { return Make<RecordsDamage>(g); })};
}

template <> MetricsSeries Make(Gen& g) {
  // Kind is only ever "counter" or empty here. The loop pushes one time and one value per sample,
  // so the two columns always have equal length; unequal lengths are a refusal.
  MetricsSeries s{.Labels = g.Names(), .Kind = g.Coin() ? "counter" : ""};
  for (std::size_t i = g.Samples(); i > 0; i--) s.Times.push_back(g.Int()), s.Values.push_back(g.Float());
  return s;
}
template <> MetricsBatch Make(Gen& g) {
  return {.Series = g.List<MetricsSeries>([&] { return Make<MetricsSeries>(g); })};
}
// The five limits are filled positionally; the same helper serves MetricsRange and MetricsPlan.
MetricsLimits MakeLimits(Gen& g) { return {g.Uint(), g.Uint(), g.Uint(), g.Uint(), g.Uint()}; }
template <> MetricsRange Make(Gen& g) {
  return {.Labels = g.Names(), .From = g.Int(), .To = g.Int(), .Limits = MakeLimits(g), .Width = g.Ms(),
          .Op = g.Utf8(), .Where = g.List<MetricsCondition>([&] {
            // A condition is two strings and a list of strings, filled positionally.
            return MetricsCondition{g.Utf8(), g.Utf8(), g.Strs()};
          }),
          .By = g.Maybe<std::vector<std::string>>([&] { return g.Strs(); }),
          .Without = g.Maybe<std::vector<std::string>>([&] { return g.Strs(); })};
}
template <> MetricsBuckets Make(Gen& g) {
  MetricsBuckets b{.Labels = g.Names(), .Kind = g.Utf8()};
  for (std::size_t i = g.Samples(); i > 0; i--)
    b.Buckets.push_back({g.Int(), g.Int(), g.Int(), g.Int(), g.Float(), g.Coin(), g.Coin()});
  return b;
}
template <> MetricsLabels Make(Gen& g) { return {.Labels = g.Names()}; }
template <> MetricsDropped Make(Gen& g) { return {.Found = g.Coin(), .UnreadableGroups = g.Uint()}; }
// Stops, when present, always has the code "limit", and only its message and names vary.
template <> MetricsPlan Make(Gen& g) {
  return {.Series = g.Uint(), .Blocks = g.Uint(), .Summarized = g.Uint(), .Bytes = g.Uint(), .Decoded = g.Uint(),
          .Limits = MakeLimits(g), .Stops = g.Maybe<Error>([&] {
            return Error{.Code = "limit", .Message = g.Utf8(), .What = g.Names()};
          })};
}

// An empty fixture, used only to type-parameterize the round-trip test over each message kind.
template <class T>
class RoundTrip : public ::testing::Test {};
using Kinds = decltype(std::apply([](auto... m) { return ::testing::Types<decltype(m)...>{}; },
                                  testing::MessageKinds{}));
TYPED_TEST_SUITE(RoundTrip, Kinds);

// Each kind runs 150 random messages and checks three things: the bytes decode without error, the
// decoded value equals the original, and writing the decoded value gives the same bytes, so the
// encoding is a fixed function of the value.
TYPED_TEST(RoundTrip, EncodeDecodeEqualSameBytes) {
  // Mixing the type's hash_code into the seed gives each kind its own stream of values rather than
  // the same draws for every kind.
  Gen g(0x9e3779b97f4a7c15ULL ^ typeid(TypeParam).hash_code());
  for (int i = 0; i < 150; i++) {
    const TypeParam v = Make<TypeParam>(g);
    std::string body;
    v.Append(body);
    TypeParam back;
    const quernhold::Error err = back.Decode(body);
    // Only the first 200 bytes are dumped in hex, so a failure on a large message stays readable.
    ASSERT_FALSE(err) << err.Text() << "\n" << testing::Hex(body.substr(0, 200));
    ASSERT_TRUE(back == v) << testing::Hex(body.substr(0, 200));
    std::string again;
    back.Append(again);
    // Equal values are not enough: this catches a writer that chooses a different but decodable
    // form, such as a wider integer header, on the second pass.
    ASSERT_EQ(again, body);
  }
}

// ---- records as views

template <class A, class B>
bool SameOptional(const std::optional<A>& a, const std::optional<B>& b) {
  // Compares presence first and then the text, and only reads the values when both are present.
  // Going through string_view lets a std::string on one side be compared with a view on the other.
  return a.has_value() == b.has_value() && (!a || std::string_view(*a) == std::string_view(*b));
}

// Field lists match only when they have the same length and each key and value matches in order.
bool SameFields(std::span<const RecordFieldView> v, const std::vector<RecordField>& r) {
  if (v.size() != r.size()) return false;
  for (std::size_t i = 0; i < v.size(); i++)
    if (v[i].Key != r[i].Key || v[i].Value != r[i].Value) return false;
  return true;
}

// Checks every field of the view against the owned record, using the helpers above for optional
// texts and field lists.
bool Same(const RecordView& v, const Record& r) {
  return v.At == r.At && v.Stream == r.Stream && v.Name == r.Name && v.Level == r.Level &&
         SameOptional(v.Body, r.Body) && SameOptional(v.TraceID, r.TraceID) && SameOptional(v.SpanID, r.SpanID) &&
         SameFields(v.Context, r.Context) && SameFields(v.Attrs, r.Attrs);
}

// The views of r's own data, as the server writes the engine's records.
RecordView ViewOf(const Record& r, std::vector<RecordFieldView>& fields) {
  // Context then Attrs are packed into one vector, and the span is taken after the last push, so a
  // reallocation during the pushes cannot leave it dangling; the returned view points into both
  // fields and r, and both must outlive it.
  fields.clear();
  for (const RecordField& f : r.Context) fields.push_back({f.Key, f.Value});
  for (const RecordField& f : r.Attrs) fields.push_back({f.Key, f.Value});
  const std::span<const RecordFieldView> all(fields);
  auto view = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  return {.At = r.At, .Stream = r.Stream, .Name = r.Name, .Level = r.Level, .Body = view(r.Body),
          .TraceID = view(r.TraceID), .SpanID = view(r.SpanID), .Context = all.first(r.Context.size()),
          .Attrs = all.subspan(r.Context.size())};
}

// Checks three things for each random batch: the view reader reads the owned writer's batch; a
// view built from a record writes the same bytes as the record itself; and one record read on its
// own as a view matches the original.
TEST(RecordViews, WriteTheBytesOfRecordsAndReadThemInPlace) {
  Gen g(0x5eed0f7ecc0dULL);
  std::vector<RecordFieldView> scratch, fields;
  for (int i = 0; i < 150; i++) {
    const RecordsBatch batch = Make<RecordsBatch>(g);
    std::string body;
    batch.Append(body);
    RecordsBatchView views;
    ASSERT_FALSE(views.Decode(body));
    ASSERT_EQ(views.Records.size(), batch.Records.size());
    for (std::size_t k = 0; k < batch.Records.size(); k++) {
      const Record& r = batch.Records[k];
      ASSERT_TRUE(Same(views.Records[k], r)) << k;
      std::string one, from_view;
      r.Append(one);
      // scratch is reused on every pass, and ViewOf clears it first, so earlier records leave
      // nothing behind in it.
      ViewOf(r, scratch).Append(from_view);
      ASSERT_EQ(testing::Hex(from_view), testing::Hex(one));
      RecordView single;
      // The single view's fields point into both fields and one, so both must stay alive while
      // Same reads it.
      ASSERT_FALSE(single.Decode(one, fields));
      ASSERT_TRUE(Same(single, r));
    }
  }
}

// A success maps to the text "decoded", so a case that one reader accepts and the other refuses
// still shows up as a mismatch of strings.
std::string Outcome(const quernhold::Error& err) { return err ? err.Text() : "decoded"; }

TEST(RecordViews, RefuseWhatRecordsRefuseWithTheSameText) {
  // These bodies are compared only between the two readers; each case may be accepted or refused,
  // as long as both agree, down to the exact text.
  for (const char* hex : {"80", "81 08 93 a0 a0 a0", "81 02 a1 ff", "81 02 01", "81 09 92 a1 61 c0",
                          "82 02 a0 02 a0", "81 06 a1 61", "81 08 dd ff ff ff ff", "83 01 00 02 a0 03",
                          "81 05 c4 02 ff 41", "91 00", "81 04 a0"}) {
    const std::string body = testing::X(hex);
    Record r;
    RecordView v;
    std::vector<RecordFieldView> fields;
    EXPECT_EQ(Outcome(v.Decode(body, fields)), Outcome(r.Decode(body))) << hex;
    // The batch is a one-entry map whose key 1 holds a two-element array, an empty record map and
    // then the case's body, so each body is also read as the second record of a batch.
    const std::string batch = testing::X("81 01 92 80") + body;
    RecordsBatch rb;
    RecordsBatchView vb;
    EXPECT_EQ(Outcome(vb.Decode(batch)), Outcome(rb.Decode(batch))) << hex;
  }
}

// A record written field by field through the general writer: what the
// records' own writer must write byte for byte.
std::string FieldByField(const Record& r) {
  // Builds a record with the general map writer, in key order: 1 At, 2 Stream, 3 Name, then the
  // optional fields 4 to 7 only when present, then the field lists. Stream, Name and Body go
  // through AppendText, while TraceID and SpanID are always written as bin.
  std::string out;
  Map m = BeginMap(out);
  m.Int(1, r.At);
  m.Key(2);
  AppendText(m.Buf(), r.Stream);
  m.Key(3);
  AppendText(m.Buf(), r.Name);
  if (r.Level) m.Int(4, *r.Level);
  if (r.Body) {
    m.Key(5);
    AppendText(m.Buf(), *r.Body);
  }
  if (r.TraceID) m.Bin(6, *r.TraceID);
  if (r.SpanID) m.Bin(7, *r.SpanID);
  // Keys 8 and 9 are each written as one flat array of 2 × size texts, key then value; an empty
  // list is left out. For example, Context {{"a","1"},{"b","2"}} becomes 08 94 then the four
  // strings.
  for (const auto& [key, list] : {std::pair{8, &r.Context}, std::pair{9, &r.Attrs}}) {
    if (list->empty()) continue;
    m.Key(static_cast<std::uint64_t>(key));
    AppendArray(m.Buf(), static_cast<std::uint32_t>(2 * list->size()));
    for (const RecordField& f : *list) {
      AppendText(m.Buf(), f.Key);
      AppendText(m.Buf(), f.Value);
    }
  }
  // End is called after every key is added.
  m.End();
  return out;
}

// Compares three encodings of each record: the record's own writer, the general writer and a view,
// which must give the same bytes. It uses 400 random records plus two records built by hand.
TEST(RecordViews, WriteWhatTheGeneralWriterWrites) {
  Gen g(0xfeed5eedULL);
  std::vector<Record> records;
  for (int i = 0; i < 400; i++) records.push_back(Make<Record>(g));
  // Length forms past the generator's: a str 32 and a bin 32, a list of more
  // than 15 entries, and the widest integers.
  const std::string big(70'000, 'x');
  std::string big_bin = big;
  // One 0xff byte makes Name invalid as UTF-8, and the pinned case "record, name not UTF-8" shows
  // that such a name is written as bin; at 70,000 bytes this needs bin 32, since 70,000 is more
  // than 65,535.
  big_bin[1] = '\xff';
  std::vector<RecordField> many;
  // Nine fields give an array of 18 entries, more than the 15 a fixarray can hold, so the list
  // header becomes array 16; the values are 8 to 16 bytes long.
  for (int i = 0; i < 9; i++) many.push_back({std::string(1, static_cast<char>('a' + i)), big.substr(0, 8 + i)});
  // The least int64 At needs the int 64 form, and the 70,000-byte Body needs str 32.
  records.push_back({.At = std::numeric_limits<std::int64_t>::min(), .Body = big, .Context = many});
  records.push_back({.At = std::numeric_limits<std::int64_t>::max(), .Name = big_bin, .TraceID = big, .Attrs = many});
  std::vector<RecordFieldView> scratch;
  std::string batch;
  for (const Record& r : records) {
    std::string one, from_view;
    r.Append(one);
    ViewOf(r, scratch).Append(from_view);
    ASSERT_EQ(one, FieldByField(r));
    ASSERT_EQ(from_view, one);
  }
}

// Records in every form the reader takes, and beside what it refuses: the
// in-place readers (which take a fast path over the usual forms) give what
// the owning reader gives, alone and inside a batch.
TEST(RecordViews, ReadEveryFormAsTheOwningReaderDoes) {
  // Strings that cross the fixstr limit: 40 bytes (0x28) in str 8 and 300 bytes (0x12c) in str 16.
  // utf8_long is 10 bytes whose last two form a two-byte UTF-8 sequence, so any UTF-8 check runs
  // to the end of a str 8.
  const std::string str8_body = "81 05 d9 28 " + testing::Hex(std::string(40, 'b'));
  const std::string str16_body = "81 05 da 01 2c " + testing::Hex(std::string(300, 'c'));
  const std::string utf8_long = "81 05 d9 0a " + testing::Hex(std::string(8, 'd')) + " c3 a9";
  const std::string cases[] = {
      "83 01 cf 17 97 0d 4b 3a 0c 00 00 02 a1 73 03 a1 6e",  // At as uint 64
      "81 01 cf 80 00 00 00 00 00 00 00",                    // beyond an int64
      "81 01 d3 80 00 00 00 00 00 00 00",                    // the least int64
      "82 01 d0 80 04 e0",                                   // int 8, negative fixint
      "82 01 d1 ff 38 04 d2 ff ff ff 00",                    // int 16, int 32
      "82 01 cc ff 04 cd 01 00",                             // uint 8, uint 16
      "81 04 ce ff ff ff ff",                                // uint 32
      str8_body, str16_body, utf8_long,
      "81 05 db 00 00 00 03 61 62 63",                       // str 32
      "81 05 a2 c3 a9",                                      // UTF-8 beyond ASCII
      "81 05 a2 ff fe",                                      // not UTF-8
      "81 05 a3 e2 82",                                      // a rune cut short
      "81 03 c5 00 02 ff 41",                                // name as bin 16
      "81 06 c6 00 00 00 01 aa",                             // trace as bin 32
      "81 07 a1 61",                                         // a str where a bin belongs
      "81 08 dc 00 04 a1 61 c4 01 ff a0 a0",                 // array 16, a bin value
      "81 09 93 a1 61 a1 62 a1 63",                          // a key without its value
      "81 09 92 a1 61 01",                                   // a value not a text
      "81 08 90", "81 09 90",                                // empty lists
      "82 08 92 a1 61 a1 62 09 92 a1 63 a1 64",               // both lists
      "82 05 a0 05 a0",                                      // a field twice
      "82 01 00 0a 00",                                      // an unknown field
      "81 00 00",                                            // field 0
      "82 01 00 02",                                         // ends inside
      "81 02 d9 10 61",                                      // a str longer than what is left
      "81 06 c4 05 61",                                      // a bin longer than what is left
      "81 08 dd ff ff ff ff",                                // a hostile count
      "8f 01 00",                                            // a count beyond the bytes
      "de 00 01 01 00",                                      // map 16
      "81 01 ca 00 00 00 00",                                // float 32
      "92 01 02",                                            // not a map
      "",
  };
  // Each case is read both alone and in a batch, and the view reader must give the same outcome
  // text as the owning reader. The field values are compared only when the owning reader accepts
  // the body.
  for (const std::string& hex : cases) {
    const std::string body = testing::X(hex);
    Record owned;
    const quernhold::Error want = owned.Decode(body);
    RecordView view;
    // The field vector starts with an entry already in it, so the view reader runs with leftovers
    // in place, as it does when it is reused.
    std::vector<RecordFieldView> fields{{"stale", "stale"}};
    EXPECT_EQ(Outcome(view.Decode(body, fields)), Outcome(want)) << hex;
    if (!want) {
      EXPECT_TRUE(Same(view, owned)) << hex;
    }
    // The record after a plain one, and before another.
    const std::string plain = testing::X("84 01 05 02 a1 73 03 a1 6e 09 92 a1 6b a1 76");
    // The batch is a map whose key 1 holds a three-element array; the case's body sits between two
    // copies of a plain record with At 5, a stream, a name and one attrs pair, so a fault in the
    // middle record cannot hide behind the start or the end of the message.
    std::string batch = testing::X("81 01 93") + plain + body + plain;
    RecordsBatch owned_batch;
    const quernhold::Error want_batch = owned_batch.Decode(batch);
    RecordsBatchView views;
    EXPECT_EQ(Outcome(views.Decode(batch)), Outcome(want_batch)) << hex;
    if (!want_batch) {
      // An accepted batch must hold all three records, in order.
      ASSERT_EQ(views.Records.size(), 3u) << hex;
      for (std::size_t i = 0; i < 3; i++) EXPECT_TRUE(Same(views.Records[i], owned_batch.Records[i])) << hex;
    }
  }
}

// A series read in place holds what the owning reader holds, bit for bit.
bool Same(const MetricsSeriesView& v, const MetricsSeries& s) {
  // Labels, Kind and both column lengths must match before any sample is compared.
  if (v.Labels != s.Labels || v.Kind != s.Kind || v.size() != s.Times.size() || v.size() != s.Values.size())
    return false;
  for (std::size_t i = 0; i < v.size(); i++) {
    if (v.Time(i) != s.Times[i]) return false;
    // Values are compared by their bits, so NaNs with payloads compare equal to themselves, and -0
    // is told apart from +0; operator== would get both wrong.
    if (std::bit_cast<std::uint64_t>(v.Value(i)) != std::bit_cast<std::uint64_t>(s.Values[i])) return false;
  }
  return true;
}

// Both readers over one body: the same outcome and, when it decodes, the
// same series.
void ExpectSameIngest(const std::string& body, const std::string& label) {
  MetricsBatch owned;
  const quernhold::Error want = owned.Decode(body);
  MetricsBatchView views;
  // Two stale series are left in the view, so Decode must replace what a reused view already holds
  // rather than add to it.
  views.Series.resize(2);  // left over from an earlier request
  EXPECT_EQ(Outcome(views.Decode(body)), Outcome(want)) << label;
  // Series are compared only when the owning reader accepts the body.
  if (want) return;
  ASSERT_EQ(views.Series.size(), owned.Series.size()) << label;
  for (std::size_t i = 0; i < owned.Series.size(); i++) EXPECT_TRUE(Same(views.Series[i], owned.Series[i])) << label;
}

TEST(MetricsViews, ReadWhatTheOwningReaderReadsBitForBit) {
  // Random batches: times at the int64 bounds and every integer width,
  // values NaN with payloads, -0, infinities, denormals; columns of 0 to
  // 8,192 samples (bin 8, 16 and 32).
  Gen g(0x6d657472696373ULL);
  // Beyond ExpectSameIngest, each batch is also checked directly against the values that were
  // generated.
  for (int i = 0; i < 200; i++) {
    const MetricsBatch batch = Make<MetricsBatch>(g);
    std::string body;
    batch.Append(body);
    ExpectSameIngest(body, "batch " + std::to_string(i));
    MetricsBatchView views;
    ASSERT_FALSE(views.Decode(body));
    ASSERT_EQ(views.Series.size(), batch.Series.size());
    for (std::size_t k = 0; k < batch.Series.size(); k++) EXPECT_TRUE(Same(views.Series[k], batch.Series[k])) << i;
  }
}

TEST(MetricsViews, TakeAndRefuseEveryFormAsTheOwningReaderDoes) {
  // Columns hold eight-byte little-endian values, as the pinned "column bytes" case shows, so one
  // is a single time or value of 1 in a bin 8. two is 16 zero bytes, two samples.
  const std::string one = "c4 08 0100000000000000";   // one value, bin 8
  const std::string two = "c4 10 " + std::string(32, '0');
  // A map with all four series fields, with one sample in each column, used as the valid base for
  // the batch and header forms below.
  const std::string series = "84 01 81 a8 5f5f6e616d655f5f a1 78 02 a5 6761756765 03 " + one + " 04 " + one;
  const std::string cases[] = {
      "", "80", "81 01 90", "81 01 c0", "92 01 02", "81 01 91 80",
      "81 01 91 " + series, "81 01 92 " + series + " " + series,
      "81 01 dc 00 01 " + series, "81 01 dd 00 00 00 01 " + series,     // array 16, 32
      "de 00 01 01 91 " + series, "df 00 00 00 01 01 91 " + series,     // map 16, 32
      "81 01 91 de 00 02 03 " + one + " 04 " + one,                      // a series as map 16
      "81 01 91 82 03 c5 00 08 0100000000000000 04 c6 00 00 00 08 0000000000000080",  // bin 16, 32; -0
      "81 01 91 82 03 c4 08 ffffffffffffff7f 04 c4 08 0100000000f87f00",  // int64 max, a NaN payload
      "81 01 91 82 03 c4 08 0000000000000080 04 c4 08 000000000000f0ff",  // int64 min, -infinity
      "81 01 91 82 03 " + one + " 04 " + two,                            // 1 time for 2 values
      "81 01 91 82 03 " + two + " 04 " + one,
      "81 01 91 81 03 c4 0c 000000000000000000000000",                   // twelve bytes
      "81 01 91 81 04 c4 07 00000000000000",
      "81 01 91 81 03 a8 0000000000000000",                              // a str where a bin belongs
      "81 01 91 81 04 c0", "81 01 91 81 03 c4 09 00",                    // nil; a bin past the body
      "81 01 91 82 03 " + one + " 03 " + one,                            // a field twice
      "81 01 91 83 03 " + one + " 04 " + one + " 09 a1 78",              // an unknown field
      "82 01 91 80 07 00",                                               // an unknown field of the batch
      "81 01 91 81 01 81 a1 6b 01", "81 01 91 81 01 81 a1 6b a2 ff fe",  // a label not a str; not UTF-8
      "81 01 91 81 01 82 a1 6b a1 76 a1 6b a1 77",                       // a label twice
      "81 01 91 81 02 c4 01 61", "81 01 91 81 02 a2 ff fe",              // kind as bin; not UTF-8
      "81 01 dd ff ff ff ff", "81 01 93 80",                             // counts beyond the bytes
      "81 cc 01 91 80", "81 01 91 81 d0 03 " + one, "81 00 00",          // key forms; field 0
      "81 01 91 " + series + " 00",                                      // bytes after the message
  };
  // Each case is run with its own hex as the failure label.
  for (const std::string& hex : cases) ExpectSameIngest(testing::X(hex), hex);
}

// Writes the fuzz target's seed corpus: QH_FUZZ_SEEDS=<dir> and
// --gtest_also_run_disabled_tests --gtest_filter=*WriteFuzzSeeds.
TEST(EngineMessages, DISABLED_WriteFuzzSeeds) {
  // The test needs the directory in the environment, and stops at the assert if the variable is
  // not set.
  const char* dir = std::getenv("QH_FUZZ_SEEDS");
  ASSERT_NE(dir, nullptr);
  std::filesystem::create_directories(dir);
  // A fixed seed keeps the written corpus the same from one run to the next.
  Gen g(7);
  for (std::size_t k = 0; k < testing::kMessageKinds; k++) {
    for (int i = 0; i < 2; i++) {
      // Each seed starts with one byte holding the kind index k, followed by an encoded message of
      // that kind; the cast keeps only the low eight bits of k.
      std::string body(1, static_cast<char>(k));
      // WithKind calls the templated lambda with the message type of index k, so one loop covers
      // each kind.
      testing::WithKind(k, [&]<class T>() { Make<T>(g).Append(body); });
      // Seeds over 1024 bytes are not written, which leaves a gap in the k<kind>_<i> names for
      // that kind.
      if (body.size() > 1024) continue;
      std::ofstream(std::filesystem::path(dir) / ("k" + std::to_string(k) + "_" + std::to_string(i)),
                    std::ios::binary)
          << body;
    }
  }
}

}  // namespace
}  // namespace quernhold::server::wire
