// The read side of the records engine: a query after its checks, the row
// filters over an opened block, the snapshot read of candidate head rows and
// blocks, and the page built from them. Shared by the files of Scan, Follow
// and Drop.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quernhold/records/cursor.h"
#include "quernhold/records/records.h"
#include "quernhold/records/state.h"

namespace quernhold::records::detail {

inline constexpr std::int64_t kDefaultLimit = 1000;
inline constexpr std::int64_t kMaxLimit = 10000;
inline constexpr std::int64_t kMaxSearch = 1024;
inline constexpr std::int64_t kMaxBlockRecords = 1024;
inline constexpr std::int64_t kMaxStoredBody = 4194304;  // a block or head row body
inline constexpr std::int64_t kHeadSource = INT64_MAX;   // the page rank of a head row's records

// Writes text lower-cased into out (simple case mapping; a byte that starts
// no valid encoding becomes U+FFFD).
void LowerInto(std::string_view text, std::string& out);

// A query after its checks; one per read. It is moved, never copied: names
// points into asked.
struct CheckedQuery {
  CheckedQuery() = default;
  CheckedQuery(CheckedQuery&&) noexcept = default;
  CheckedQuery& operator=(CheckedQuery&&) noexcept = default;
  CheckedQuery(const CheckedQuery&) = delete;
  CheckedQuery& operator=(const CheckedQuery&) = delete;

  Query asked;  // Since turned into From
  std::int64_t first = 0, last = 0;  // the inclusive range, Unix nanoseconds
  std::optional<std::unordered_set<std::int64_t>> streams;  // ids of the named streams the store knows
  std::int64_t levels = 0;  // level bits a source must share; 0 without MinLevel
  std::string search;       // Search, lower-cased
  // Names sorted, without repeats: views of asked.Names, whose strings stay
  // in place when the query moves. A name is looked up in it, not walked
  // through the whole list.
  std::vector<std::string_view> names;
  // The Attrs and Context conditions sorted by key and value, without
  // repeats (a field asked twice is one condition), and their keys likewise:
  // pointers and views into asked, which stay in place when the query moves.
  std::vector<const QueryField*> attrs, context;
  std::vector<std::string_view> attr_keys, context_keys;
  std::int64_t limit = 0;
  Budget budget;
  bool nothing = false;  // the query can match nothing

  // Fills names, attrs, context and their keys from asked.
  void SetNames();
  // Whether name is one of Names.
  bool NameAsked(std::string_view name) const;
  // The query tests more than time and streams.
  bool FiltersRows() const;
  // The bytes a Scan reserves.
  std::int64_t Reservation() const;
  // The search test: the lowered body (when there is one) or else the
  // lowered name contains search. scratch is working space.
  bool Holds(const Record& r, std::string& scratch) const;
  // The whole record test.
  bool Matches(const Record& r, std::string& scratch) const;
  // Its first tests, which need neither fields nor body: time, name, level
  // and trace.
  bool MayMatch(const Record& r) const;
};

// The conditions of a sorted list (attrs or context of a CheckedQuery) that
// ask for key, in value order.
std::span<const QueryField* const> ConditionsOf(std::span<const QueryField* const> conditions, std::string_view key);
// Whether fields hold every one of the conditions (each distinct): none
// when there are more conditions than fields, so the cost is bounded by the
// fields, not by the list.
bool HoldsAll(std::span<const Field> fields, std::span<const QueryField* const> conditions);

// A scratch of the store's pool for the length of one read.
class PooledScratch {
 public:
  explicit PooledScratch(State& s) : s_(s), p_(s.scratch.Take(*s.coders.unpack)) {}
  ~PooledScratch() { s_.scratch.Give(std::move(p_)); }
  PooledScratch(const PooledScratch&) = delete;
  PooledScratch& operator=(const PooledScratch&) = delete;
  ReadScratch& get() { return *p_; }

 private:
  State& s_;
  std::unique_ptr<ReadScratch> p_;
};

// 0 gives 1000; 1 to 10000 stay; anything else is refused.
Result<std::int64_t> CheckLimit(std::int64_t limit);
// The checks of a query at now, in the order their messages are given.
Result<CheckedQuery> CheckQuery(const State& s, const Query& q, Time now);

// The row filters: one flag per row of an opened block, true for the rows
// whose decoded columns do not rule them out (time, level, name, trace,
// attributes, context, and the search of body and name). keep is working
// space for decoded texts.
Error KeepRows(OpenedBlock& block, const Schema& schema, const CheckedQuery& q, std::vector<std::uint8_t>& flags,
               Buffers& keep);

// One candidate of a read: a head row or a block.
struct Source {
  bool block = false;
  std::int64_t id = 0;
  std::int64_t segment = 0;  // 0 for a head row
  std::int64_t stream = 0;
  std::int64_t first = 0, last = 0;
  std::int64_t count = 0;
  std::int64_t size = 0;
  std::string body;  // empty until fetched
};

// A sealed segment that a fetched block belongs to.
struct SegmentRow {
  std::int64_t first = 0, last = 0;
  std::string body;
};

// What one snapshot read fetched.
struct Fetched {
  std::vector<Source> sources;  // in candidate order, bodies filled
  std::map<std::int64_t, SegmentRow> segments;
  bool cut = false;       // stopped before a candidate
  std::int64_t edge = 0;  // that candidate's first (oldest first) or last (newest first)
  std::int64_t bytes = 0; // bodies and segment bodies fetched
};

// The candidate statements of a read, oldest first and newest first (their
// query plans are tested).
extern const std::string_view kHeadsOldest, kHeadsNewest, kBlocksOldest, kBlocksNewest, kHeadsNewestByTime,
    kBlocksNewestByTime;

// The candidates of q and their bodies, in one read snapshot of at most 5
// seconds: "records: read: %w".
Result<Fetched> FetchSnapshot(State& s, const Context& ctx, const CheckedQuery& q);
// The page of the fetched sources. It lets go of their bodies as it goes.
Result<Page> BuildPage(State& s, const Context& ctx, const CheckedQuery& q, Fetched& f);

// One block of a holder as its index lists it.
struct ListedBlock {
  std::int64_t id = 0;
  std::int64_t count = 0;
};
// A holder's blocks must be first_block to last_block, one each in order,
// their counts summing to held: "segment block coverage", "segment record
// count".
Error CheckBlockCoverage(std::int64_t first_block, std::int64_t last_block, std::int64_t held,
                         std::span<const ListedBlock> blocks);
// Whether a head row's records agree with its index row.
bool HeadIndexMatches(const HeadRecords& h, std::int64_t count, std::int64_t size, std::size_t body_size,
                      std::int64_t first, std::int64_t last);

}  // namespace quernhold::records::detail
