// The engines' messages: the encodings the protocol fixes, both ways; the
// refusals, body to exact text; presence that carries meaning; and texts that
// are not UTF-8 in answers, which must still reach the client.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <random>

#include "quernhold/server/wire/message_kinds.h"
#include "quernhold/server/wire/msgpack_reader.h"
#include "quernhold/server/wire/test_bytes.h"

namespace quernhold::server::wire {
namespace {

using testing::Hex;
using testing::X;

// Writes a message into a fresh string and returns the bytes.
template <class M>
std::string Encoded(const M& m) {
  std::string b;
  m.Append(b);
  return b;
}

// The message read from hex; its views into the body are gone on return, so
// only owned fields (and keys spelled from integers) may be looked at.
template <class M>
M Decoded(std::string_view hex) {
  // A failed decode is recorded with its text but does not stop the test, and whatever m holds is
  // still returned.
  M m;
  const quernhold::Error err = m.Decode(X(hex));
  EXPECT_FALSE(err) << err.Text();
  return m;
}

// Fixed encodings: the message writes exactly these bytes, and reading them
// gives the message back.
struct Pinned {
  const char* name;
  std::function<std::string()> encode;
  std::function<bool(std::string_view)> decodesBack;
  const char* hex;
};

// m is captured by copy in both lambdas, so the case stays valid after the temporary message it
// was built from is gone.
template <class M>
Pinned Pin(const char* name, M m, const char* hex) {
  return {name, [m] { return Encoded(m); },
          [m](std::string_view body) {
            M back;
            // The check passes only when the decode succeeds and the value equals the pinned
            // message.
            return !back.Decode(body) && back == m;
          },
          hex};
}

TEST(EngineMessages, PinnedEncodings) {
  const std::string nonUtf8Name("\xff\x41", 2);
  // Each case fixes the bytes the writer must choose: the narrowest integer header (300 as uint
  // 16), zero or empty fields left out, floats written as float 64 even when whole, named SQL
  // arguments written in byte order of their names rather than insertion order, and non-UTF-8
  // texts written as bin.
  const Pinned cases[] = {
      Pin("handle 0", Handle{}, "81 01 00"),
      Pin("handle 300", Handle{.Handle = 300}, "81 01 cd 01 2c"),
      Pin("empty", Empty{}, "80"),
      Pin("clock answer", Clock{.At = 1700000000000}, "81 01 cf 00 00 01 8b cf e5 68 00"),
      Pin("object not found", BlobsObject{}, "80"),
      Pin("page, nothing more", BlobsPage{}, "80"),
      Pin("page with more", BlobsPage{.More = true, .After = "k"}, "82 01 c3 02 a1 6b"),
      Pin("zero total", BlobsTotal{}, "82 01 00 02 00"),
      Pin("no results", KVResults{}, "81 01 90"),
      Pin("entry not found", KVEntry{}, "80"),
      Pin("bucket without a name", KVBucket{}, "81 01 a0"),
      Pin("bucket b that must exist", KVBucket{.Name = "b", .MustExist = true}, "82 01 a1 62 0c c3"),
      Pin("call: handle 3, key a", KVCall{.Handle = 3, .Key = "a"}, "82 01 03 03 a1 61"),
      Pin("call: handle 0", KVCall{}, "81 01 00"),
      Pin("entry with value and version",
          KVEntry{.Found = true, .Value = {.Kind = KVKind::Bytes, .Bytes = "hi"}, .Version = "1z"},
          "83 01 c3 02 c4 02 68 69 03 c4 02 31 7a"),
      Pin("entry with an integer, expiry and a key not UTF-8",
          KVEntry{.Found = true, .Value = {.Kind = KVKind::Int, .Int = -200}, .Expires = 1, .Key = "\xff"},
          "84 01 c3 02 d1 ff 38 04 01 05 c4 01 ff"),
      Pin("scan item with a str key", KVEntry{.Value = {.Kind = KVKind::Int, .Int = 1}, .Key = "k"},
          "82 02 01 05 a1 6b"),
      Pin("call with an empty version", KVCall{.IfVersion = ""}, "82 01 00 07 c4 00"),
      Pin("job key, empty", JobsKey{.Handle = 1}, "82 01 01 02 a0"),
      Pin("batch without jobs", JobsBatch{.Handle = 2}, "82 01 02 02 90"),
      Pin("queue q", JobsQueue{.Name = "q"}, "81 01 a1 71"),
      Pin("queue q that must exist", JobsQueue{.Name = "q", .MustExist = true}, "82 01 a1 71 0c c3"),
      Pin("schedule without fields", JobsQueue{.Name = "q", .Schedule = Repeat{}}, "82 01 a1 71 09 80"),
      Pin("settled, none", JobsSettled{}, "81 01 90"),
      Pin("outcomes wider than the usual room",
          JobsOutcomes{.Outcomes = std::vector<JobsOutcome>(3, {.Job = 4294967296, .How = 1, .At = -1099511627776})},
          "81 01 93 83 01 cf 00 00 00 01 00 00 00 00 02 01 04 d3 ff ff ff 00 00 00 00 00"
          " 83 01 cf 00 00 00 01 00 00 00 00 02 01 04 d3 ff ff ff 00 00 00 00 00"
          " 83 01 cf 00 00 00 01 00 00 00 00 02 01 04 d3 ff ff ff 00 00 00 00 00"),
      Pin("settled, all ok", JobsSettled{.Errors = {std::nullopt, std::nullopt, std::nullopt}}, "81 01 93 c0 c0 c0"),
      Pin("settled, first ok", JobsSettled{.Errors = {std::nullopt, Error{.Code = "limit"}}},
          "81 01 92 c0 82 01 a5 6c 69 6d 69 74 02 a0"),
      Pin("job not found", JobsEntry{}, "80"),
      Pin("retry now", JobsOutcome{.How = 2, .After = std::chrono::milliseconds(0)}, "82 02 02 05 00"),
      Pin("database d read only", SQLDatabase{.Name = "d", .ReadOnly = true}, "82 01 a1 64 03 c3"),
      Pin("sql values", SQLRow{.Values = {std::int64_t{5}, std::int64_t{-1}, std::int64_t{200}, 1.5}},
          "81 01 94 05 ff cc c8 cb 3f f8 00 00 00 00 00 00"),
      Pin("float 2.0 stays a float", SQLRow{.Values = {2.0}}, "81 01 91 cb 40 00 00 00 00 00 00 00"),
      Pin("empty bytes are not null", SQLRow{.Values = {SQLBytes{}, SQLNull{}}}, "81 01 92 c4 00 c0"),
      Pin("no statements", SQLStatements{.Handle = 1}, "82 01 01 02 90"),
      Pin("named in byte order",
          SQLStatement{.SQL = "", .Named = {{"b", std::int64_t{2}}, {"a", std::int64_t{1}}}},
          "82 02 a0 04 82 a1 61 01 a1 62 02"),
      Pin("results: rows without columns, changes of 0",
          SQLResults{.Results = {SQLResult{.Columns = std::vector<std::string>{}}, SQLResult{}}},
          "81 01 92 82 03 90 04 90 82 01 00 02 00"),
      Pin("record, name not UTF-8", Record{.Name = nonUtf8Name}, "83 01 00 02 a0 03 c4 02 ff 41"),
      Pin("record, level 0 and empty body", Record{.Level = 0, .Body = ""}, "85 01 00 02 a0 03 a0 04 00 05 a0"),
      Pin("record, two context fields", Record{.Context = {{"a", "1"}, {"b", "2"}}},
          "84 01 00 02 a0 03 a0 08 94 a1 61 a1 31 a1 62 a1 32"),
      Pin("record: context 8, attrs 9", Record{.Context = {{"c", "1"}}, .Attrs = {{"a", "2"}}},
          "85 01 00 02 a0 03 a0 08 92 a1 63 a1 31 09 92 a1 61 a1 32"),
      Pin("query: attrs 7, context 8", RecordsQuery{.Attrs = {{"a", "2"}}, .Context = {{"c", "1"}}},
          "82 07 92 a1 61 a1 32 08 92 a1 63 a1 31"),
      Pin("records page, empty", RecordsPage{}, "80"),
      Pin("follow trailer", RecordsCursor{.Segment = 4, .Row = 2}, "82 01 04 02 02"),
      Pin("damage with only a stream", RecordsDamage{.Stream = "s"}, "81 01 a1 73"),
      Pin("series without samples", MetricsSeries{}, "83 01 80 03 c4 00 04 c4 00"),
      Pin("column bytes", MetricsSeries{.Times = {1}, .Values = {1.0}},
          "83 01 80 03 c4 08 01 00 00 00 00 00 00 00 04 c4 08 00 00 00 00 00 00 f0 3f"),
      Pin("plan of zeros", MetricsPlan{}, "80"),
      Pin("nothing dropped", MetricsDropped{}, "80"),
  };
  for (const Pinned& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the hex of both sides makes a failure show readable byte dumps.
    EXPECT_EQ(Hex(c.encode()), Hex(X(c.hex)));
    EXPECT_TRUE(c.decodesBack(X(c.hex)));
  }
}

// Bodies every reader refuses, with the exact text.
struct Refusal {
  const char* name;
  quernhold::Error (*decode)(std::string_view);
  const char* hex;
  const char* text;
};

template <class M>
quernhold::Error DecodeAs(std::string_view body) {
  M m;
  return m.Decode(body);
}

// Each refusal is checked against its exact error text, which makes the wording of an error part
// of the protocol.
TEST(EngineMessages, Refusals) {
  const Refusal cases[] = {
      {"negative size", DecodeAs<BlobsCall>, "81 09 ff", "invalid message: a duration of -1 milliseconds"},
      {"negative advance", DecodeAs<Clock>, "81 02 ff", "invalid message: a duration of -1 milliseconds"},
      {"empty with a field", DecodeAs<Empty>, "81 01 01", "a field this reader does not know: 1"},
      {"kv value as str", DecodeAs<KVEntry>, "81 02 a1 61",
       "invalid message: a str where a kv value, nil, an integer or a bin, belongs"},
      {"kv value as float", DecodeAs<KVCall>, "81 04 cb 00 00 00 00 00 00 00 00",
       "invalid message: a float where a kv value, nil, an integer or a bin, belongs"},
      {"kv integer past int64", DecodeAs<KVEntry>, "81 02 cf 80 00 00 00 00 00 00 00",
       "invalid message: 9223372036854775808 where an int64 belongs"},
      {"key as a map", DecodeAs<KVCall>, "81 03 80",
       "invalid message: a map where a key, a str, a bin or an integer, belongs"},
      {"odd set", DecodeAs<KVConfigChange>, "81 02 93 a0 a0 a0",
       "invalid message: set holds 3 strings, not a path and its JSON each"},
      {"odd fields", DecodeAs<KVKept>, "81 02 91 a0",
       "invalid message: fields holds 1 strings, not a path and its JSON each"},
      {"odd set before trailing bytes", DecodeAs<KVConfigChange>, "81 02 91 a0 00",
       "invalid message: set holds 1 strings, not a path and its JSON each"},
      {"call field 12", DecodeAs<KVCall>, "82 01 01 0c 00", "a field this reader does not know: 12"},
      {"calls field 2", DecodeAs<KVCalls>, "81 02 00", "a field this reader does not know: 2"},
      {"operation field 12", DecodeAs<KVCalls>, "81 01 91 82 00 01 0c 00", "a field this reader does not know: 12"},
      {"method past u16", DecodeAs<KVCalls>, "81 01 91 81 00 ce 00 01 00 00",
       "invalid message: 65536 where a u16 belongs"},
      {"job key as bin", DecodeAs<JobsKey>, "81 02 c4 01 61", "invalid message: a bin where a str belongs"},
      {"job value as bin", DecodeAs<JobsBatch>, "81 02 91 81 01 c4 02 7b 7d",
       "invalid message: a bin where a str belongs"},
      {"change field 7", DecodeAs<JobsChange>, "81 07 00", "a field this reader does not know: 7"},
      {"change field 0", DecodeAs<JobsChange>, "81 00 00", "a field this reader does not know: 0"},
      {"change handle twice", DecodeAs<JobsChange>, "82 06 01 06 02", "invalid message: key 6 twice"},
      {"settled element a str", DecodeAs<JobsSettled>, "81 01 91 a0", "invalid message: a str where a map belongs"},
      // Outcome lists are read over their common shape first; what it does
      // not hold fails as the general readers say.
      {"outcome key twice", DecodeAs<JobsOutcomes>, "81 01 92 81 01 01 82 01 01 01 02",
       "invalid message: key 1 twice"},
      {"outcome after negative", DecodeAs<JobsOutcomes>, "81 01 91 81 05 ff",
       "invalid message: a duration of -1 milliseconds"},
      {"outcome field 7", DecodeAs<JobsOutcomes>, "81 01 92 80 81 07 00", "a field this reader does not know: 7"},
      {"outcome error not UTF-8", DecodeAs<JobsOutcomes>, "81 01 91 81 03 a1 ff",
       "invalid message: a str that is not UTF-8"},
      {"outcomes past their bytes", DecodeAs<JobsOutcomes>, "81 01 92 80",
       "invalid message: an array of 2 elements in 1 bytes"},
      {"outcome past its bytes", DecodeAs<JobsOutcomes>, "81 01 91 82 01 01",
       "invalid message: a map of 2 elements in 2 bytes"},
      {"outcome a str", DecodeAs<JobsOutcomes>, "81 01 93 80 80 a0", "invalid message: a str where a map belongs"},
      {"settled nil then a str", DecodeAs<JobsSettled>, "81 01 92 c0 a0", "invalid message: a str where a map belongs"},
      {"settled past its bytes", DecodeAs<JobsSettled>, "81 01 92 c0", "invalid message: an array of 2 elements in 1 bytes"},
      {"argument an array", DecodeAs<SQLStatement>, "82 02 a0 03 91 90",
       "invalid message: an array where an SQL value belongs"},
      {"argument a float 32", DecodeAs<SQLStatement>, "82 02 a0 03 91 ca 00 00 00 00",
       "invalid message: an invalid type where an SQL value belongs"},
      {"value past int64", DecodeAs<SQLRow>, "81 01 91 cf ff ff ff ff ff ff ff ff",
       "invalid message: 18446744073709551615 where an int64 belongs"},
      {"named twice", DecodeAs<SQLStatement>, "82 02 a0 04 82 a1 61 01 a1 61 02", "invalid message: name \"a\" twice"},
      {"column not UTF-8", DecodeAs<SQLColumns>, "81 01 91 a1 ff", "invalid message: a str that is not UTF-8"},
      {"three record fields", DecodeAs<Record>, "81 08 93 a0 a0 a0",
       "invalid message: fields of 3 keys and values, which pair no key with its value"},
      {"search not UTF-8", DecodeAs<RecordsQuery>, "81 0e a1 ff", "invalid message: a str that is not UTF-8"},
      {"reason as bin", DecodeAs<RecordsDamage>, "81 06 c4 00", "invalid message: a bin where a str belongs"},
      {"twelve-byte column", DecodeAs<MetricsSeries>, "81 03 c4 0c 00 00 00 00 00 00 00 00 00 00 00 00",
       "invalid message: a column of 12 bytes, which holds no whole number of eight-byte values"},
      {"column as str", DecodeAs<MetricsSeries>, "81 04 a0", "invalid message: a str where a bin belongs"},
      {"three times for two values", DecodeAs<MetricsBatch>,
       "81 01 91 82 03 c4 18 000000000000000000000000000000000000000000000000"
       " 04 c4 10 0000000000000000 0000000000000000",
       "invalid message: 3 times for 2 values"},
      {"bucket columns of different lengths", DecodeAs<MetricsBuckets>,
       "81 08 c4 01 00", "invalid message: columns of buckets of different lengths"},
      {"negative width", DecodeAs<MetricsRange>, "81 09 ff", "invalid message: a duration of -1 milliseconds"},
      {"label twice", DecodeAs<MetricsLabels>, "81 01 82 a1 61 a0 a1 61 a0", "invalid message: name \"a\" twice"},
      {"negative limit", DecodeAs<MetricsRange>, "81 04 ff", "invalid message: -1 where an unsigned integer belongs"},
      {"trailing bytes", DecodeAs<JobsLease>, "80 00", "invalid message: 1 bytes after the message"},
      {"hostile count", DecodeAs<RecordsBatch>, "81 01 dd ff ff ff ff",
       "invalid message: an array of 4294967295 elements in 0 bytes"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // Text() is compared even when decoding succeeds, so a body that decodes fails this check.
    EXPECT_EQ(c.decode(X(c.hex)).Text(), c.text);
  }
}

// Outcomes in the forms the list's fast loop reads and in those it leaves to
// the general readers, mixed in any order and under every array header, read
// to the same values and write the same bytes.
TEST(EngineMessages, OutcomesInEveryFormReadAlike) {
  using std::chrono::milliseconds;
  // Each form pairs a hex outcome with the value it must decode to. They cover the narrow integer
  // headers, fields out of order, an int-typed header, str 8 and str 16, and non-ASCII text.
  const std::pair<const char*, JobsOutcome> forms[] = {
      {"82 01 05 02 01", {.Job = 5, .How = 1}},
      {"82 02 01 01 05", {.Job = 5, .How = 1}},  // fields out of order
      {"82 01 cc 80 02 01", {.Job = 128, .How = 1}},
      {"82 01 cd 01 00 02 02", {.Job = 256, .How = 2}},
      {"82 01 ce 00 01 00 00 02 03", {.Job = 65536, .How = 3}},
      {"81 01 cf ff ff ff ff ff ff ff ff", {.Job = ~std::uint64_t{0}}},
      {"81 01 d0 05", {.Job = 5}},  // an int form: the general reader's
      {"80", {}},
      {"83 01 01 02 03 03 a3 62 61 64", {.Job = 1, .How = 3, .Err = "bad"}},
      {"83 01 01 02 03 03 a2 c3 a9", {.Job = 1, .How = 3, .Err = "\xc3\xa9"}},  // not ASCII
      {"82 04 ff 05 00", {.At = -1, .After = milliseconds(0)}},
      {"82 04 d1 ff 00 05 cc ff", {.At = -256, .After = milliseconds(255)}},
      {"82 04 ce ff ff ff ff 05 cf 00 00 00 00 00 00 00 07", {.At = 4294967295, .After = milliseconds(7)}},
      {"81 06 d9 02 7b 7d", {.Progress = "{}"}},
      {"81 06 da 00 02 7b 7d", {.Progress = "{}"}},
  };
  // A fixed mt19937 seed makes the 200 random lists the same on every run.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; round++) {
    std::vector<JobsOutcome> want;
    std::string elements;
    // A list holds 0 to 19 outcomes, drawn from the forms with repeats allowed.
    const std::size_t n = rng() % 20;
    for (std::size_t i = 0; i < n; i++) {
      const auto& [hex, o] = forms[rng() % std::size(forms)];
      elements += X(hex);
      want.push_back(o);
    }
    std::string body = X("81 01");
    // The array header is picked at random among fixarray, array 16 and array 32.
    switch (rng() % 3) {
      case 0:
        // A fixarray holds at most 15 elements, so for more the case falls through to array 16;
        // for example, n = 17 gives dc 00 11.
        if (n <= 15) {
          body += static_cast<char>(0x90 | n);
          break;
        }
        [[fallthrough]];
      // The high count byte is written as 00, and n < 20 always fits in the low byte, both here
      // and in array 32.
      case 1: body += X("dc 00") + static_cast<char>(n); break;
      default: body += X("dd 00 00 00") + static_cast<char>(n); break;
    }
    body += elements;
    SCOPED_TRACE(Hex(body));
    JobsOutcomes got;
    ASSERT_FALSE(got.Decode(body));
    ASSERT_EQ(got.Outcomes, want);
    // Whatever header and integer forms came in, writing gives the canonical bytes of the wanted
    // values; for example, d0 05 comes back out as 05.
    EXPECT_EQ(Encoded(got), Encoded(JobsOutcomes{.Outcomes = want}));
  }
  for (const auto& [hex, o] : forms) {
    const std::string body = X(hex);  // the texts point into it
    JobsOutcome got;
    ASSERT_FALSE(got.Decode(body)) << hex;
    EXPECT_EQ(got, o) << hex;
  }
}

// A call's owner list keeps a few views in place and the rest on the heap:
// on both sides of that line it reads, copies, moves and clears alike, and a
// call decoded again and again reads each body's owners alone.
TEST(EngineMessages, OwnerListsOfEveryLength) {
  // Lists up to three times the in-place room are tested, so lengths below, at and above that line
  // are all covered.
  std::vector<std::string> names;
  for (std::size_t i = 0; i < 3 * KVOwners::kInPlace; i++) names.push_back("owner-" + std::to_string(i));
  const auto first = [&](std::size_t n) {
    KVOwners list;
    for (std::size_t i = 0; i < n; i++) list.push_back(names[i]);
    return list;
  };
  const KVOwners wide = first(names.size());
  // Every length from 0 to the widest is tested, including the empty list.
  for (std::size_t n = 0; n <= names.size(); n++) {
    SCOPED_TRACE(n);
    const KVOwners list = first(n);
    ASSERT_EQ(list.size(), n);
    ASSERT_EQ(list.empty(), n == 0);
    for (std::size_t i = 0; i < n; i++) ASSERT_EQ(list[i], names[i]);
    if (n > 0) {
      EXPECT_EQ(list.front(), names[0]);
      EXPECT_EQ(list.back(), names[n - 1]);
    }
    KVOwners copy = list;
    EXPECT_EQ(copy, list);
    KVOwners assigned{"x"};
    assigned = list;
    EXPECT_EQ(assigned, list);
    // A wide list is assigned a shorter one, so the assignment must shrink the list while keeping
    // its heap room.
    KVOwners over_wide = wide;  // the heap room is reused
    over_wide = list;
    EXPECT_EQ(over_wide, list);
    // Self-assignment through a const reference must leave the list unchanged.
    const KVOwners& same = over_wide;
    over_wide = same;
    EXPECT_EQ(over_wide, list);
    // After the move, copy must be empty and still usable, as the next three lines check.
    KVOwners moved = std::move(copy);
    EXPECT_EQ(moved, list);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty and usable
    copy.push_back("again");
    EXPECT_EQ(copy, KVOwners{"again"});
    KVOwners move_assigned = wide;
    move_assigned = std::move(moved);
    EXPECT_EQ(move_assigned, list);
    move_assigned.clear();
    for (std::size_t i = 0; i < n; i++) move_assigned.push_back(names[n - 1 - i]);
    // A reversed list equals the original only when it has at most one element; at n = 2, the list
    // {owner-1, owner-0} is not equal to {owner-0, owner-1}.
    EXPECT_EQ(move_assigned == list, n <= 1);
  }
  // One call is decoded again and again with owner counts that go up and down, and each decode
  // must leave only the new body's owners, with none left over from the one before.
  KVCall call;
  for (std::size_t n : {9, 1, 12, 0, 5, 4}) {
    SCOPED_TRACE(n);
    const std::string body = Encoded(KVCall{.Handle = 1, .Owners = first(n), .Key = "k"});
    ASSERT_FALSE(call.Decode(body));
    EXPECT_EQ(call.Owners, first(n));
    EXPECT_EQ(call.Key, "k");
  }
}

// A body nested past the limit inside a known list fails; the readers recurse
// no deeper than the decoder allows.
TEST(EngineMessages, DepthIsBounded) {
  // KVResults -> entries array -> entry map -> unknown field holding maps.
  std::string body = X("81 01 91 81 09");
  // The body is the results map, its entries array, an entry map with unknown field 9, then six
  // nested one-entry maps and an innermost empty map. That nests deeper than the limit named in
  // the error, inside a field the reader skips.
  for (int i = 0; i < 6; i++) body += X("81 01");
  body += X("80");
  EXPECT_EQ(DecodeAs<KVResults>(body).Text(), "invalid message: a map nested deeper than 8");
}

TEST(EngineMessages, PresenceCarriesMeaning) {
  // An absent Size decodes as nullopt, and Size 0 on the wire decodes as a present 0; ContentType
  // follows the same rule for absent and empty.
  EXPECT_FALSE(Decoded<BlobsCall>("80").Size.has_value());
  EXPECT_EQ(Decoded<BlobsCall>("81 09 00").Size, 0);
  EXPECT_FALSE(Decoded<BlobsCall>("80").ContentType.has_value());
  EXPECT_EQ(Decoded<BlobsCall>("81 05 a0").ContentType, "");
  // An integer owner is spelled as decimal text, so 7 reads as "7", next to the str owner "u1".
  EXPECT_EQ(Decoded<BlobsCall>("81 02 92 07 a2 75 31").Owners, (std::vector<std::string>{"7", "u1"}));
  // The header is a map of five entries even though only three fields are set, so this object
  // writes some zero-valued fields anyway.
  EXPECT_EQ(Encoded(BlobsObject{.Found = true, .Key = "k", .ETag = "e"})[0], '\x85');

  EXPECT_FALSE(Decoded<KVCall>("80").IfVersion.has_value());
  EXPECT_EQ(Decoded<KVCall>("81 07 c4 00").IfVersion, "");
  EXPECT_EQ(Decoded<KVEntry>("81 02 c0").Value.Kind, KVKind::Nothing);
  // A positive fixint 0x2a reads as the key "42", and a negative fixint 0xf9 reads as "-7".
  EXPECT_EQ(Decoded<KVCall>("81 03 2a").Key, "42");
  EXPECT_EQ(Decoded<KVCall>("81 03 f9").Key, "-7");
  // The largest uint64 is spelled as its full decimal text.
  const KVCall big = Decoded<KVCall>("81 02 92 cf ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(big.Owners, (KVOwners{"18446744073709551615", "1"}));
  const KVCall copy = big;  // spelled keys stay alive in copies
  EXPECT_EQ(copy.Owners[0], "18446744073709551615");
  const std::string rawKey("\xfe\x01", 2);
  // A key that is not UTF-8 is written as bin, key 3 with c4, and reads back as the same bytes.
  const std::string call = Encoded(KVCall{.Key = rawKey});
  EXPECT_EQ(Hex(call), "82 01 00 03 c4 02 fe 01");
  KVCall back;
  ASSERT_FALSE(back.Decode(call));
  EXPECT_EQ(back.Key, rawKey);
  EXPECT_TRUE(Decoded<KVConfigChange>("81 02 90").Set.empty());
  // An operation map with no fields gets method 0.
  EXPECT_EQ(Decoded<KVCalls>("81 01 91 80").Calls.at(0).Method, 0);

  EXPECT_FALSE(Decoded<JobsOutcome>("80").After.has_value());
  EXPECT_EQ(Decoded<JobsOutcome>("81 05 00").After, std::chrono::milliseconds(0));
  EXPECT_EQ(Decoded<JobsQuery>("82 01 01 03 09").State, 9u);

  // A bin value decodes as SQLBytes, and the float 64 stays a double, not an integer.
  const SQLRow text = Decoded<SQLRow>("81 01 92 c4 02 ff fe cb 40 00 00 00 00 00 00 00");
  EXPECT_EQ(std::get<SQLBytes>(text.Values[0]).Bytes, "\xff\xfe");
  // A text value that is not UTF-8 is written as bin, so it reads back as bytes.
  EXPECT_EQ(Hex(Encoded(SQLRow{.Values = {std::string("\xff\xfe")}})), "81 01 91 c4 02 ff fe");
  EXPECT_TRUE(std::holds_alternative<double>(text.Values[1]));
  // Columns given as an empty array are present and empty, which differs from a result that has no
  // columns at all.
  const SQLResults shapes = Decoded<SQLResults>("81 01 92 82 03 90 04 90 80");
  ASSERT_TRUE(shapes.Results[0].Columns.has_value());
  EXPECT_TRUE(shapes.Results[0].Columns->empty());
  EXPECT_FALSE(shapes.Results[1].Columns.has_value());
  const SQLStatements batch = Decoded<SQLStatements>("82 01 07 02 91 82 01 05 02 a0");
  EXPECT_EQ(batch.Statements.at(0).Handle, 0u);  // the batch's handle names the database

  EXPECT_FALSE(Decoded<Record>("80").Level.has_value());
  EXPECT_EQ(Decoded<Record>("81 04 00").Level, 0);
  EXPECT_EQ(Decoded<RecordsQuery>("81 06 c4 00").TraceID, "");
  EXPECT_EQ(Decoded<RecordsDamage>("81 01 a1 73"), RecordsDamage{.Stream = "s"});

  EXPECT_FALSE(Decoded<MetricsRange>("80").Without.has_value());
  EXPECT_EQ(Decoded<MetricsRange>("81 0d 90").Without, std::vector<std::string>{});
  EXPECT_EQ(Decoded<MetricsRange>("81 0c 90").By, std::vector<std::string>{});
  // Five columns of 16 bytes give two buckets. Field 8 holds one flag byte per bucket: 03 and fd
  // share bit 0 (Overflow) and differ in bit 1 (Partial), and fd's higher bits do not set either
  // flag.
  const MetricsBuckets flags = Decoded<MetricsBuckets>(
      "87 01 80 03 c4 10 " + std::string(32, '0') + " 04 c4 10 " + std::string(32, '0') + " 05 c4 10 " +
      std::string(32, '0') + " 06 c4 10 " + std::string(32, '0') + " 07 c4 10 " + std::string(32, '0') +
      " 08 c4 02 03 fd");
  ASSERT_EQ(flags.Buckets.size(), 2u);
  EXPECT_TRUE(flags.Buckets[0].Overflow && flags.Buckets[0].Partial);
  EXPECT_TRUE(flags.Buckets[1].Overflow && !flags.Buckets[1].Partial);
  EXPECT_TRUE(Decoded<MetricsBuckets>("80").Buckets.empty());
}

TEST(EngineMessages, ColumnHeadersFollowTheLength) {
  // A column holds 8 bytes per sample: 31 samples give 248 bytes, which fits bin 8 as c4 f8, and
  // 32 samples give 256, which needs bin 16. 8191 samples give 65,528 bytes, which fits bin 16 as
  // c5 ff f8, and 8192 give 65,536, which needs bin 32.
  for (const auto& [samples, header] : {std::pair<std::size_t, std::string>{31, "c4 f8"}, {32, "c5 01 00"},
                                        {8191, "c5 ff f8"}, {8192, "c6 00 01 00 00"}}) {
    const std::string b = Encoded(MetricsSeries{.Times = std::vector<std::int64_t>(samples),
                                                .Values = std::vector<double>(samples)});
    // The column header starts at offset 4, after the map header, key 1, the empty labels map and
    // key 3.
    EXPECT_EQ(Hex(b.substr(4, X(header).size())), header) << samples;
  }
  // A quiet NaN with a payload must come back with every bit kept.
  const double nan = std::bit_cast<double>(std::uint64_t{0x7ff8dead0000beef});
  const MetricsSeries s{.Times = {-1}, .Values = {nan}};
  MetricsSeries back;
  ASSERT_FALSE(back.Decode(Encoded(s)));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(back.Values[0]), 0x7ff8dead0000beefULL);
}

// A str field whose text is not UTF-8 (a job key of any bytes, a JSON text
// whose check ignores UTF-8) is written with one U+FFFD for each run of bad
// bytes, the rule of every str writer, so the answer still decodes.
TEST(EngineMessages, AnswersWithBytesThatAreNotUtf8StillDecode) {
  // The two bad bytes form one run, so they are written as a single U+FFFD after the k.
  const std::string bad("k\xff\xfe", 3);
  const std::string fixed = "k\xEF\xBF\xBD";
  EXPECT_EQ(Decoded<JobsHeld>(Hex(Encoded(JobsHeld{.Found = true, .Key = bad, .Value = bad}))).Key, fixed);
  EXPECT_EQ(Decoded<JobsEntry>(Hex(Encoded(JobsEntry{.Key = bad, .Progress = bad}))).Progress, fixed);
  EXPECT_EQ(Decoded<JobsKept>(Hex(Encoded(JobsKept{.Answer = bad}))).Answer, fixed);
  EXPECT_EQ(Decoded<JobsPage>(Hex(Encoded(JobsPage{.After = bad}))).After, fixed);
  EXPECT_EQ(Decoded<KVKept>(Hex(Encoded(KVKept{.Fields = {"p", bad}}))).Fields[1], fixed);
  EXPECT_EQ(Decoded<BlobsObject>(Hex(Encoded(BlobsObject{.Found = true, .Key = bad}))).Key, fixed);
  EXPECT_EQ(Decoded<SQLColumns>(Hex(Encoded(SQLColumns{.Columns = {bad}}))).Columns[0], "k\xEF\xBF\xBD");
  // Metric labels read back with their raw bytes, not with the replacement character, unlike the
  // str fields above.
  EXPECT_EQ(Decoded<MetricsSeries>(Hex(Encoded(MetricsSeries{.Labels = {{bad, bad}}}))).Labels.begin()->second, bad);
  // A valid sequence cut short is one run too; runs apart stay apart.
  EXPECT_EQ(Decoded<JobsKey>(Hex(Encoded(JobsKey{.Key = "\xe2\x82"}))).Key, "\xEF\xBF\xBD");
  // Each of the two bad runs becomes its own U+FFFD, while the "a" and the complete euro sign
  // between them pass through unchanged.
  EXPECT_EQ(Decoded<JobsKey>(Hex(Encoded(JobsKey{.Key = "\xff\xfe" "a\xe2\x82\xac\xc0"}))).Key,
            "\xEF\xBF\xBD" "a\xe2\x82\xac\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quernhold::server::wire
