// Fuzzes what reads decode beyond the block and head row readers: the row
// filters over single columns of a block, and the head row reader that keeps
// only the records a query may match. The first byte picks the kind of input
// (a block body of one of a few sealed schemas, or a head row body) and the
// second the query's conditions; the rest is the body behind a correct
// version and checksum. The filters may only spare records that cannot
// match: every record of the block that matches must be among the rows they
// keep, and the filtered head row must keep exactly the full reading's
// records that may match.
#include <cstdint>
#include <string>
#include <vector>

#include "quernhold/records/fuzz_util.h"
#include "quernhold/records/read.h"

namespace quernhold::records {
namespace {

// The query of the selector's bits, over every time.
detail::CheckedQuery QueryOf(std::uint8_t bits) {
  detail::CheckedQuery q;
  q.first = bits & 0x80 ? 1'700'000'000'010'000'000 : INT64_MIN;
  q.last = INT64_MAX;
  q.limit = 1000;
  if (bits & 0x01) q.asked.MinLevel = 3;
  if (bits & 0x02) q.asked.Names = {"a"};
  if (bits & 0x04) q.asked.TraceID[0] = 1;
  if (bits & 0x08) q.asked.Attrs.push_back({"id", "\"abcdef12\""});
  if (bits & 0x10) q.asked.Attrs.push_back({"k3", "3"});
  if (bits & 0x20) q.asked.Context.push_back({"svc", "\"x\""});
  if (bits & 0x40) q.asked.Search = q.search = "line";
  // Every field asked again, in reverse: a repeat is the same condition.
  for (auto* list : {&q.asked.Attrs, &q.asked.Context}) {
    const std::vector<QueryField> once(list->rbegin(), list->rend());
    list->insert(list->end(), once.begin(), once.end());
  }
  q.SetNames();
  return q;
}

void Block(const detail::CheckedQuery& q, const Schema& schema, const std::string& body) {
  Decoder dec(*fuzzing::Coders().unpack);
  auto filtered = OpenBlock(dec, schema, body);
  if (!filtered) return;
  std::vector<std::uint8_t> flags;
  Buffers keep;
  if (detail::KeepRows(*filtered, schema, q, flags, keep)) return;
  // The rows kept, rebuilt from the same opened block (whose expansion
  // bound the filters have drawn on already), and all rows from a fresh one.
  auto kept = filtered->Records([&](std::size_t row) { return flags[row] != 0; });
  auto opened = OpenBlock(dec, schema, body);
  auto all = opened ? opened->Records() : Result<RecordSet>(Fail(opened.error()));
  if (!all) return;
  if (flags.size() != all->records().size()) __builtin_trap();
  std::string scratch;
  std::size_t k = 0;
  for (std::size_t row = 0; row < flags.size(); ++row) {
    if (!flags[row]) {
      if (q.Matches(all->records()[row], scratch)) __builtin_trap();
      continue;
    }
    if (kept && !testing::SameRecord(kept->records()[k++], all->records()[row])) __builtin_trap();
  }
}

void HeadRow(const detail::CheckedQuery& q, const std::string& body) {
  Decompressor& unpack = *fuzzing::Coders().unpack;
  auto all = detail::ParseHeadRow(unpack, "s", body);
  detail::HeadRecords some;
  const std::string_view trace =
      q.asked.TraceID[0] ? std::string_view(reinterpret_cast<const char*>(q.asked.TraceID.data()), 16)
                         : std::string_view();
  Error err = detail::ParseHeadRowInto(unpack, "s", body, some, [&](const Record& r) { return q.MayMatch(r); }, trace);
  // The same bytes read alike, whether or not they hold the trace: bytes
  // that lack it keep no record, and every record is counted all the same.
  if (err.ok() != all.has_value()) __builtin_trap();
  if (!err && some.unread && !some.records.empty()) __builtin_trap();
  if (err) return;
  std::size_t k = 0;
  for (const Record& r : all->records) {
    if (!q.MayMatch(r)) continue;
    if (k >= some.records.size() || !testing::SameRecord(some.records[k++], r)) __builtin_trap();
  }
  if (k != some.records.size() || some.total != static_cast<std::int64_t>(all->records.size())) __builtin_trap();
}

}  // namespace
}  // namespace quernhold::records

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quernhold::records;
  if (size < 2) return 0;
  const std::vector<Schema>& schemas = fuzzing::Schemas();
  const detail::CheckedQuery q = QueryOf(data[1]);
  const std::string body = fuzzing::Sealed(data + 2, size - 2);
  if (data[0] < 0x80) {
    Block(q, schemas[data[0] % schemas.size()], body);
  } else {
    HeadRow(q, body);
  }
  return 0;
}
