// The query pipeline: checking a range, the snapshot fetch (series by
// series below 16 matched series, in batches of 64 from there on) inside
// one read transaction charged to the query's budget, and the visits that
// decode blocks and heads afterwards.
#include "quernhold/metrics/fetch.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/row.h"
#include "quernhold/metrics/clock.h"
#include "quernhold/metrics/clock_rows.h"
#include "quernhold/metrics/errors.h"
#include "quernhold/metrics/state.h"

namespace quernhold::metrics {
namespace {

// With fewer matched series than this, run fetches series by series with a few statements each.
// From this count on, fetchBatched uses a fixed set of statements for every kBatch series.
constexpr std::size_t kBatchedFrom = 16;
// How many ids or addresses go into one json_each statement, in heads, group descriptors,
// directories and payloads alike.
constexpr std::size_t kBatch = 64;

// Wraps errMetricsCorrupt, so callers can test any of these failures with Is.
Error Corrupt(std::string_view detail) { return Errorf("%w: %s", errMetricsCorrupt, detail); }

// Builds a JSON array such as [3,17,42], and [] for no ids. It is bound as one parameter to
// json_each, so the statement's text does not change with the count.
std::string JSONIntegers(std::span<const std::int64_t> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

// The ids of the batch of reads from `from` on (at most 64) as a JSON
// array, with each id's read.
std::string batchOf(const std::vector<seriesRead>& reads, std::size_t from, std::vector<std::int64_t>& ids,
                    std::map<std::int64_t, std::size_t>& at) {
  // Both outputs are cleared first, so at maps only this batch. With 150 reads and from 128, ids
  // holds the ids of reads 128 to 149. Rows naming any other series then fail the at lookup.
  ids.clear();
  at.clear();
  for (std::size_t i = from; i < std::min(reads.size(), from + kBatch); ++i) {
    ids.push_back(reads[i].series.id);
    at.emplace(reads[i].series.id, i);
  }
  return JSONIntegers(ids);
}

// One groups row as a fetch selects it; the directory comes with it (one
// series) or later (batched).
struct selectedGroup {
  groupRow row;
  // The directory length as SQL reports it. It is charged to the budget before the bytes are read
  // and compared with the bytes that arrive.
  std::int64_t length = 0;
  // Set once the directory bytes are stored. The batched directory pass uses it to reject a second
  // row for the same address.
  bool filled = false;
};

// The fetch of one query inside its read transaction.
class fetcher {
 public:
  // Holds references only. The state, context, reader, range and budget must outlive it, and it is
  // made inside the read transaction's callback.
  fetcher(detail::State& s, const Context& ctx, sq::Reader& r, const preparedRange& p, queryBudget& b)
      : s_(s), ctx_(ctx), r_(r), p_(p), b_(b) {}

  // Matches series, gives each a seriesRead with its head's seriesID set, then fills blocks and
  // heads by one of the two paths.
  Error run(std::vector<seriesRead>& out);

 private:
  Error fetchEach(std::vector<seriesRead>& reads);
  Error fetchBatched(std::vector<seriesRead>& reads);
  Error groupsInRange(std::int64_t seriesID, std::vector<selectedGroup>& rows);
  Error decodeGroupRows(seriesRead& read, std::vector<selectedGroup>& rows, bool batched);
  Error takeBlock(seriesRead& read, blockGroup& g, std::size_t j, bool batched);
  Error readPayload(storedBlock& b);
  // Decoded clock groups are kept in the budget by id, so series sharing a clock read, charge and
  // decode it once per query.
  Result<std::shared_ptr<const std::vector<storedBlock>>> loadClock(std::int64_t id);
  Error fetchHeads(std::vector<seriesRead>& reads);
  Error fetchGroupRows(std::vector<seriesRead>& reads, std::vector<std::vector<selectedGroup>>& rows);
  Error fetchPayloads(std::vector<seriesRead>& reads);

  detail::State& s_;
  const Context& ctx_;
  sq::Reader& r_;
  const preparedRange& p_;
  // The one budget every step charges: group descriptors, bytes, blocks, samples and summarized
  // blocks.
  queryBudget& b_;
};

Error fetcher::run(std::vector<seriesRead>& out) {
  auto matched = matchSeries(ctx_, r_, p_.labels, b_, p_.conditions);
  if (!matched) return matched.error();
  // out is cleared only after matching succeeds, so a failed match leaves it as it was.
  out.clear();
  out.reserve(matched->size());
  for (registeredSeries& m : *matched) {
    seriesRead read;
    read.series = std::move(m);
    read.head.seriesID = read.series.id;
    out.push_back(std::move(read));
  }
  return out.size() < kBatchedFrom ? fetchEach(out) : fetchBatched(out);
}

// Unbatched: each series runs its own groups query, clock and directory decoding with payloads
// read at once, and a head fetch.
Error fetcher::fetchEach(std::vector<seriesRead>& reads) {
  std::vector<selectedGroup> rows;
  for (seriesRead& read : reads) {
    rows.clear();
    if (Error err = groupsInRange(read.series.id, rows)) return err;
    if (Error err = decodeGroupRows(read, rows, false)) return err;
    auto head = fetchHead(ctx_, r_, read.series.id, p_.start, p_.to, &b_);
    if (!head) return head.error();
    read.head = std::move(*head);
  }
  return {};
}

// The coalesce subquery finds the latest group starting at or before the range start, so a group
// that began earlier but reaches into the range is kept; with no such group the bound is the start
// itself. The limit is one past the groups the budget still allows. For example, with Blocks 100
// and 97 groups taken, the limit is 4, and a fourth row raises the count to 101 and fails as a
// resource limit instead of being silently cut.
Error fetcher::groupsInRange(std::int64_t seriesID, std::vector<selectedGroup>& rows) {
  // Directories longer than the bytes left come back NULL. Such a row then fails at takeBytes or
  // at the size check below.
  const std::int64_t allowance = b_.bytesLeft();
  auto found = r_.QueryContext(
      ctx_,
      "select start_ts,end_ts,length(directory),case when length(directory)<=? then directory end,clock_id"
      "\n\tfrom groups where series_id=?"
      " and start_ts>=coalesce((select max(start_ts) from groups where series_id=? and start_ts<=?),?)"
      " and start_ts<? and end_ts>=?"
      "\n\torder by start_ts limit cast(? as integer)",
      {allowance, seriesID, seriesID, p_.start, p_.start, p_.to, p_.start, b_.limits.Blocks - b_.groups + 1});
  if (!found) return Errorf("find metric groups: %w", found.error());
  // Errors are held rather than returned so Close always runs. A row error wins over a close
  // error.
  Error err;
  while (found->Next()) {
    selectedGroup g;
    std::optional<std::string> directory;
    if (Error e = found->Scan(g.row.start, g.row.end, g.length, directory, g.row.clockID)) {
      err = Errorf("read group directory: %w", e);
      break;
    }
    if (++b_.groups > b_.limits.Blocks) {
      err = Errorf("%w: group descriptors", errMetricsResourceLimit);
      break;
    }
    // Charging happens before the size check, so a NULL or short directory has already been
    // counted when it is reported corrupt.
    if ((err = b_.takeBytes(g.length))) break;
    if (!directory || static_cast<std::int64_t>(directory->size()) != g.length) {
      err = Corrupt("group directory size");
      break;
    }
    g.row.data = std::move(*directory);
    g.filled = true;
    rows.push_back(std::move(g));
  }
  if (!err && found->Err()) err = Errorf("iterate group directories: %w", found->Err());
  Error closed = found->Close();
  if (err) return err;
  if (closed) return Errorf("iterate group directories: %w", closed);
  return {};
}

// A cache hit costs nothing. A miss reads at most kMaxClockBody or the bytes left, whichever is
// smaller, charges the row's length, and then requires a body.
Result<std::shared_ptr<const std::vector<storedBlock>>> fetcher::loadClock(std::int64_t id) {
  if (auto cached = b_.cachedClock(id)) return cached;
  const std::int64_t limit = std::min<std::int64_t>(static_cast<std::int64_t>(kMaxClockBody), b_.bytesLeft());
  auto row = readClockRow(ctx_, r_, id, limit);
  if (!row) return Fail(row.error());
  if (Error e = b_.takeBytes(row->length)) return Fail(e);
  if (!row->body) return Fail(Corrupt("shared clock size"));
  auto blocks = decodeClockGroup(*row->body);
  if (!blocks) return Fail(blocks.error());
  auto clock = std::make_shared<const std::vector<storedBlock>>(std::move(*blocks));
  b_.keepClock(id, clock);
  return clock;
}

// For each selected group: load its clock, decode its directory against it, and take the live
// blocks that overlap [start, to).
Error fetcher::decodeGroupRows(seriesRead& read, std::vector<selectedGroup>& rows, bool batched) {
  for (selectedGroup& sg : rows) {
    auto clock = loadClock(sg.row.clockID);
    if (!clock) return clock.error();
    auto g = readDirectory(read.series.id, sg.row.start, sg.row.end, sg.row.clockID, sg.row.data, **clock,
                           *s_.metadata);
    if (!g) return g.error();
    // Room for every block of the group at once, doubling across groups.
    const std::size_t wanted = read.blocks.size() + g->blocks.size();
    // Reserves for the whole group at once, at least doubling, so many small groups do not
    // reallocate on every group.
    if (wanted > read.blocks.capacity()) read.blocks.reserve(std::max(wanted, 2 * read.blocks.capacity()));
    for (std::size_t j = 0; j < g->blocks.size(); ++j) {
      const storedBlock& b = g->blocks[j];
      // Blocks past index 31 are never taken. A block is taken only when isLive marks it and its
      // head satisfies End >= start and Start < to.
      if (j < 32 && g->isLive(j) && b.head.End >= p_.start && b.head.Start < p_.to)
        if (Error err = takeBlock(read, *g, j, batched)) return err;
    }
    // The blocks hold their own bytes: the directory is done with.
    sg.row.data = std::string();
  }
  return {};
}

// Charges one block and moves it out of the group. An inline block's payload is set to 0, so a
// nonzero payload marks a body stored apart.
Error fetcher::takeBlock(seriesRead& read, blockGroup& g, std::size_t j, bool batched) {
  if (Error err = b_.takeBlock()) return err;
  storedBlock b = std::move(g.blocks[j]);
  if (!g.isExternal(j)) b.payload = 0;
  // A block that complete accepts keeps only its summary. It drops its body, charges no samples
  // and reads no payload, but fetchPayloads still checks its payload id for repeats.
  if (p_.selection && p_.selection->complete(p_.start, p_.to, b)) {
    b.summarized = true;
    ++b_.summarized;
    b.body.clear();
    read.blocks.push_back(std::move(b));
    return {};
  }
  if (Error err = b_.takeSamples(b.head.Count)) return err;
  if (g.isExternal(j)) {
    if (Error err = b_.takeBytes(b.bodyBytes)) return err;
    // The batched path defers reading to fetchPayloads, and planOnly reads no bodies. The bytes
    // are charged in every case.
    if (!batched && !p_.planOnly)
      if (Error err = readPayload(b)) return err;
  }
  read.blocks.push_back(std::move(b));
  return {};
}

// The case expression returns the body only when its length is the one expected, so a wrong-sized
// blob is never read. A missing row is corruption, not a read error.
Error fetcher::readPayload(storedBlock& b) {
  std::int64_t length = 0;
  std::optional<std::string> body;
  Error err = sq::QueryRowByKey(ctx_, r_,
                                "select length(body),case when length(body)=? then body end from payloads where id=?",
                                {static_cast<std::int64_t>(b.bodyBytes), b.payload})
                  .Scan(length, body);
  if (Is(err, sq::ErrNoRows)) return Corrupt("payload missing");
  if (err) return Errorf("read block payload: %w", err);
  if (length != b.bodyBytes || !body || static_cast<std::int64_t>(body->size()) != length)
    return Corrupt("payload size");
  b.body = std::move(*body);
  return {};
}

// Order matters: heads first, then group descriptors and directories. Decoding with batched set
// leaves payloads for the last step, which planOnly skips.
Error fetcher::fetchBatched(std::vector<seriesRead>& reads) {
  if (Error err = fetchHeads(reads)) return err;
  std::vector<std::vector<selectedGroup>> rows(reads.size());
  if (Error err = fetchGroupRows(reads, rows)) return err;
  for (std::size_t i = 0; i < reads.size(); ++i)
    if (Error err = decodeGroupRows(reads[i], rows[i], true)) return err;
  if (p_.planOnly) return {};
  return fetchPayloads(reads);
}

// Each batch first reads head descriptors without their tails. It checks them, and for heads
// overlapping the range it charges the tail size and queues them. Tails of queued heads come next,
// and then parsing.
Error fetcher::fetchHeads(std::vector<seriesRead>& reads) {
  std::vector<std::int64_t> ids;
  std::map<std::int64_t, std::size_t> at;  // series id to its read
  for (std::size_t from = 0; from < reads.size(); from += kBatch) {
    const std::string list = batchOf(reads, from, ids, at);
    auto found = r_.QueryContext(ctx_,
                                 "select s.series_id,s.head_count,s.head_start,s.head_end,coalesce(length(s.tail),0)"
                                 "\n\tfrom json_each(?) j join series_state s on s.series_id=j.value",
                                 {std::string_view(list)});
    if (!found) return Errorf("read mutable descriptors: %w", found.error());
    std::set<std::int64_t> seen;
    std::vector<std::pair<std::size_t, std::int64_t>> queued;  // read, expected tail size
    Error err = sq::EachRow(*found, "mutable descriptors", [&](sq::Rows& row) -> Error {
      std::int64_t id = 0, count = 0, size = 0;
      std::optional<std::int64_t> start, end;
      if (Error e = row.Scan(id, count, start, end, size)) return e;
      auto it = at.find(id);
      // A row for a series outside this batch, or a second row for one, is corrupt.
      if (it == at.end() || !seen.insert(id).second) return Corrupt("mutable descriptor identifier");
      headSnapshot& h = reads[it->second].head;
      // A count of 0 is an empty head: it must have no endpoints and no tail.
      if (count == 0) {
        if (start || end || size != 0) return Corrupt("empty mutable head");
        return {};
      }
      if (!start || !end || *end < *start) return Corrupt("mutable endpoints");
      h.start = *start;
      h.end = *end;
      // A head outside the range keeps its endpoints but is neither charged nor fetched.
      if (*end < p_.start || *start >= p_.to) return {};
      if (count < 0 || count > kHardHeadSamples || size > kHardHeadBytes)
        return Errorf("%w: mutable head capacity", errMetricsResourceLimit);
      if (size == 0) return Corrupt("mutable body missing");
      if (Error e = b_.takeBytes(size)) return e;
      h.count = count;
      queued.emplace_back(it->second, size);
      return {};
    });
    if (err) return err;
    // seen holds only ids from this batch, so fewer entries than ids means some series has no
    // state row.
    if (seen.size() < ids.size()) return Corrupt("mutable descriptor missing");
    if (queued.empty()) continue;
    // Tails of the heads that overlap the range.
    ids.clear();
    std::map<std::int64_t, std::pair<std::size_t, std::int64_t>> expected;
    for (const auto& [i, size] : queued) {
      ids.push_back(reads[i].series.id);
      expected.emplace(reads[i].series.id, std::make_pair(i, size));
    }
    const std::string tails = JSONIntegers(ids);
    auto bodies = r_.QueryContext(ctx_,
                                  "select s.series_id,s.tail from json_each(?) j join series_state s on "
                                  "s.series_id=j.value",
                                  {std::string_view(tails)});
    if (!bodies) return Errorf("fetch mutable bodies: %w", bodies.error());
    std::size_t filled = 0;
    err = sq::EachRow(*bodies, "mutable bodies", [&](sq::Rows& row) -> Error {
      std::int64_t id = 0;
      std::optional<std::string> tail;
      if (Error e = row.Scan(id, tail)) return e;
      auto it = expected.find(id);
      // A tail already set means the same series came back twice.
      if (it == expected.end() || !tail || static_cast<std::int64_t>(tail->size()) != it->second.second ||
          reads[it->second.first].head.packed)
        return Corrupt("mutable body size or identifier");
      reads[it->second.first].head.packed = std::make_shared<const std::string>(std::move(*tail));
      ++filled;
      return {};
    });
    if (err) return err;
    if (filled < queued.size()) return Corrupt("mutable body missing");
    // Parsing, in queue order.
    for (const auto& [i, size] : queued) {
      headSnapshot& h = reads[i].head;
      h.filtered = true;
      h.from = p_.start;
      h.to = p_.to;
      auto chunks = parseHead(h);
      if (!chunks) return chunks.error();
      std::int64_t samples = 0;
      for (const headChunk& c : *chunks)
        if (c.header.End >= p_.start && c.header.Start < p_.to) samples += c.header.Count;
      h.chunks = std::move(*chunks);
      if (Error e = b_.takeSamples(samples)) return e;
    }
  }
  return {};
}

// The first statement reads descriptors without their blobs, charging each length. Directories
// then come by address, meaning series id and start_ts, in statements of kBatch addresses.
Error fetcher::fetchGroupRows(std::vector<seriesRead>& reads, std::vector<std::vector<selectedGroup>>& rows) {
  std::vector<std::int64_t> ids;
  std::map<std::int64_t, std::size_t> at;  // series id to its read
  for (std::size_t from = 0; from < reads.size(); from += kBatch) {
    const std::string list = batchOf(reads, from, ids, at);
    auto found = r_.QueryContext(
        ctx_,
        "select g.series_id,g.start_ts,g.end_ts,length(g.directory),g.clock_id"
        "\n\tfrom json_each(?) j join groups g on g.series_id=j.value"
        " and g.start_ts>=coalesce((select max(h.start_ts) from groups h where h.series_id=j.value and "
        "h.start_ts<=?),?)"
        " and g.start_ts<? and g.end_ts>=?"
        "\n\torder by g.series_id,g.start_ts limit cast(? as integer)",
        {std::string_view(list), p_.start, p_.start, p_.to, p_.start, b_.limits.Blocks - b_.groups + 1});
    if (!found) return Errorf("find metric groups: %w", found.error());
    // Queued addresses: (series id, start) to (read, row).
    std::map<std::pair<std::int64_t, std::int64_t>, std::pair<std::size_t, std::size_t>> queued;
    Error err = sq::EachRow(*found, "group descriptors", [&](sq::Rows& row) -> Error {
      std::int64_t id = 0;
      selectedGroup g;
      if (Error e = row.Scan(id, g.row.start, g.row.end, g.length, g.row.clockID)) return e;
      if (++b_.groups > b_.limits.Blocks) return Errorf("%w: group descriptors", errMetricsResourceLimit);
      // The length is bounded by kMaxDirectory before it is charged.
      if (g.length > static_cast<std::int64_t>(kMaxDirectory)) return Corrupt("group directory size");
      if (Error e = b_.takeBytes(g.length)) return e;
      auto it = at.find(id);
      // A series outside this batch is reported under the same message as a repeated address.
      if (it == at.end()) return Corrupt("repeated group address");
      const std::size_t ri = it->second;
      // Each address maps to its read and its position in that read's rows. The map's order sends
      // directory requests sorted by series, then start.
      if (!queued.emplace(std::make_pair(id, g.row.start), std::make_pair(ri, rows[ri].size())).second)
        return Corrupt("repeated group address");
      rows[ri].push_back(std::move(g));
      return {};
    });
    if (err) return err;
    // Directories, 64 addresses a statement.
    std::vector<std::pair<std::int64_t, std::int64_t>> addresses;
    for (const auto& [address, where] : queued) addresses.push_back(address);
    for (std::size_t a = 0; a < addresses.size(); a += kBatch) {
      const std::size_t m = std::min(kBatch, addresses.size() - a);
      std::string pairs = "[";
      for (std::size_t i = 0; i < m; ++i) {
        if (i) pairs += ',';
        // Each address is written as a pair, so the list reads like [[7,1000],[7,2000]].
        pairs += '[' + std::to_string(addresses[a + i].first) + ',' + std::to_string(addresses[a + i].second) + ']';
      }
      pairs += ']';
      auto dirs = r_.QueryContext(ctx_,
                                  "select g.series_id,g.start_ts,g.directory from json_each(?) j join groups g on "
                                  "g.series_id=json_extract(j.value,'$[0]') and "
                                  "g.start_ts=json_extract(j.value,'$[1]')",
                                  {std::string_view(pairs)});
      if (!dirs) return Errorf("fetch selected groups: %w", dirs.error());
      std::size_t filled = 0;
      err = sq::EachRow(*dirs, "selected groups", [&](sq::Rows& row) -> Error {
        std::int64_t id = 0, start = 0;
        std::string directory;
        if (Error e = row.Scan(id, start, directory)) return e;
        auto it = queued.find({id, start});
        if (it == queued.end()) return Corrupt("selected group size or address");
        selectedGroup& g = rows[it->second.first][it->second.second];
        if (g.filled || static_cast<std::int64_t>(directory.size()) != g.length)
          return Corrupt("selected group size or address");
        g.row.data = std::move(directory);
        g.filled = true;
        ++filled;
        return {};
      });
      if (err) return err;
      // Together with filled, this means every address gets exactly one directory.
      if (filled < m) return Corrupt("selected group missing");
    }
  }
  return {};
}

// Fills the bodies of the blocks kept apart. Every payload id, summarized blocks included, must be
// distinct. Bodies are fetched kBatch at a time and matched back by id.
Error fetcher::fetchPayloads(std::vector<seriesRead>& reads) {
  struct destination {
    std::int64_t id = 0;
    std::size_t read = 0, block = 0;
    int size = 0;
    bool filled = false;
  };
  // Every payload id once (summarized blocks' too), then the payloads to
  // fetch in series and block order, 64 a statement.
  std::vector<std::int64_t> taken;
  std::vector<destination> dest;
  for (std::size_t i = 0; i < reads.size(); ++i)
    for (std::size_t j = 0; j < reads[i].blocks.size(); ++j) {
      const storedBlock& b = reads[i].blocks[j];
      if (b.payload == 0) continue;
      taken.push_back(b.payload);
      if (!b.summarized) dest.push_back({b.payload, i, j, b.bodyBytes, false});
    }
  // Ids are mostly allocated in the order a fetch meets them: a sorted list
  // needs no sort.
  if (!std::is_sorted(taken.begin(), taken.end())) std::sort(taken.begin(), taken.end());
  // After sorting, equal neighbours mean one payload id is used by two blocks.
  if (std::adjacent_find(taken.begin(), taken.end()) != taken.end())
    return Corrupt("selected payload identifier repeats");
  // Swapping with an empty vector frees the id list's memory before the fetch loop.
  std::vector<std::int64_t>().swap(taken);
  std::vector<std::int64_t> ids;
  std::vector<std::pair<std::int64_t, std::size_t>> byID;  // the statement's ids to their destination
  for (std::size_t a = 0; a < dest.size(); a += kBatch) {
    const std::size_t m = std::min(kBatch, dest.size() - a);
    ids.clear();
    byID.clear();
    for (std::size_t i = a; i < a + m; ++i) {
      ids.push_back(dest[i].id);
      byID.emplace_back(dest[i].id, i);
    }
    // Sorting byID lets the lookup below use lower_bound. Pairing the id with 0 finds that id's
    // entry.
    if (!std::is_sorted(byID.begin(), byID.end())) std::sort(byID.begin(), byID.end());
    const std::string list = JSONIntegers(ids);
    auto found = r_.QueryContext(ctx_, "select p.id,p.body from json_each(?) j join payloads p on p.id=j.value",
                                 {std::string_view(list)});
    if (!found) return Errorf("fetch selected payloads: %w", found.error());
    std::size_t filled = 0;
    Error err = sq::EachRow(*found, "selected payloads", [&](sq::Rows& row) -> Error {
      std::int64_t id = 0;
      std::string body;
      if (Error e = row.Scan(id, body)) return e;
      auto it = std::lower_bound(byID.begin(), byID.end(), std::make_pair(id, std::size_t{0}));
      if (it == byID.end() || it->first != id) return Corrupt("selected payload size or identifier");
      destination& d = dest[it->second];
      // A body must be exactly bodyBytes long, the size already charged in takeBlock.
      if (static_cast<std::int64_t>(body.size()) != d.size) return Corrupt("selected payload size or identifier");
      if (d.filled) return Corrupt("selected payload repeats");
      d.filled = true;
      reads[d.read].blocks[d.block].body = std::move(body);
      ++filled;
      return {};
    });
    if (err) return err;
    if (filled < m) return Corrupt("selected payload missing");
  }
  return {};
}

}  // namespace

// Finds the end of the bucket holding t, capped at to. The offset t - origin is taken in unsigned
// arithmetic so the subtraction itself cannot overflow. For example, origin 0, width 60000 and t
// 125000 give offset 125000, bucket start 120000 and end 180000, then the smaller of that and to.
std::int64_t aggregateSelection::bucketEnd(std::int64_t t, std::int64_t to) const {
  const std::int64_t offset = static_cast<std::int64_t>(static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(origin));
  const std::int64_t b = origin + (offset / width) * width;
  std::int64_t e;
  // A bucket whose end would pass the int64 range ends at INT64_MAX instead.
  if (__builtin_add_overflow(b, width, &e)) e = INT64_MAX;
  return std::min(e, to);
}

// A block counts as complete only when both exact summaries are present, it lies within [start,
// to), and it ends before the end of the bucket its start falls in, so one bucket holds all of it.
// With width 60000 and origin 0, a block over 61000..119999 passes (bucketEnd is 120000); one
// ending at 120000 does not.
bool aggregateSelection::complete(std::int64_t start, std::int64_t to, const storedBlock& block) const {
  if (block.summary.exactSum.empty() || block.summary.exactIncrease.empty()) return false;
  if (block.head.Start < start || block.head.End >= to) return false;
  return block.head.End < bucketEnd(block.head.Start, to);
}

// Turns a request range into a preparedRange. It resolves Since or From into from, To into to,
// checks that the range selects something, orders the labels, checks Where and narrows the limits
// against the configured ones.
Result<preparedRange> checkRange(const detail::State& s, const Range& r) {
  preparedRange p;
  const std::int64_t now = s.nowMs();
  if (r.Since.count() != 0) {
    if (r.Since.count() < 0 || r.From != 0)
      return Fail(Errorf("%w: a range starts Since before now or at From, not both", errInvalidMetricsRequest));
    // Since's count is divided by 1,000,000 and subtracted from nowMs with saturation; giving
    // Since together with a nonzero From was rejected just above.
    p.from = detail::SubSaturating(now, r.Since.count() / 1'000'000);
  } else {
    p.from = r.From;
  }
  // A To of 0 leaves the range open-ended.
  p.to = r.To == 0 ? INT64_MAX : r.To;
  if (p.to < p.from) return Fail(Errorf("%w: inverted time range", errInvalidMetricsRequest));
  // The request must name a series, give a label, or hold a OneOf or Prefix condition; Where
  // conditions of other kinds alone are rejected.
  bool selects = !r.Name.empty() || !r.Labels.empty();
  for (const auto& [name, c] : r.Where)
    if (c.kind == kOneOf || c.kind == kPrefix) selects = true;
  if (!selects)
    return Fail(Errorf("%w: a range names a series, a label to match, or a OneOf or a Prefix",
                       errInvalidMetricsRequest));
  auto kept = keptLabels(r.Name, r.Labels);
  if (!kept) return Fail(kept.error());
  if (!kept->empty()) {
    auto ordered = orderedLabels(*kept, false);
    if (!ordered) return Fail(ordered.error());
    p.labels = std::move(*ordered);
  }
  auto conditions = checkWhere(r.Where, p.labels);
  if (!conditions) return Fail(conditions.error());
  p.conditions = std::move(*conditions);
  auto limits = narrowLimits(r.Limits, s.opts.Limits);
  if (!limits) return Fail(limits.error());
  p.limits = *limits;
  // start is the asked-for from moved up to the state's cutoff, while from keeps what was asked.
  // The fetch filters blocks and heads by start.
  p.start = std::max(p.from, s.cutoff(now));
  return p;
}

// Runs the whole fetch in one prepared read transaction bounded by SnapshotTimeout. The caller's
// budget keeps whatever the fetch charged, even when it fails.
Result<std::vector<seriesRead>> fetchSnapshotSpending(detail::State& s, const Context& ctx, const preparedRange& p,
                                                      queryBudget& budget) {
  std::vector<seriesRead> reads;
  auto [bounded, cancel] = WithTimeout(ctx, s.opts.SnapshotTimeout);
  Error err = s.file().ViewPrepared(bounded, [&](sq::Reader& r) -> Error {
    fetcher f(s, bounded, r, p, budget);
    return f.run(reads);
  });
  if (err) return Fail(Errorf("read metrics snapshot: %w", err));
  return reads;
}

// Even case: Count from 2 to kMaxSamples, End > Start, no clock values, and the span divisible by
// Count - 1. For example, Start 1000, End 4000 and Count 4 give step 1000, so the times are 1000,
// 2000, 3000 and 4000 and need not be stored. Every other block goes through decodeBlock.
Result<decodedSpans> decodeSpans(const valueCodecs& codecs, const storedBlock& block) {
  const codec::Head& h = block.head;
  decodedSpans out;
  // Evenly spaced samples (no clock values) need no list of times, and the
  // values go into a buffer each thread keeps: a query decodes thousands of
  // blocks. Anything else takes the general decoder with its checks.
  if (!block.clock.empty() || h.Count < 2 || h.Count > codec::kMaxSamples || h.End <= h.Start ||
      (static_cast<std::uint64_t>(h.End) - static_cast<std::uint64_t>(h.Start)) %
              static_cast<std::uint64_t>(h.Count - 1) != 0) {
    thread_local std::vector<Sample> samples;
    auto decoded = decodeBlock(block, codecs);
    if (!decoded) return Fail(Errorf("%w: decode values: %w", errMetricsCorrupt, decoded.error()));
    samples = std::move(*decoded);
    out.samples = samples;
    return out;
  }
  thread_local std::vector<double> values;
  if (Error err = decodeValuesInto(block, codecs, values))
    return Fail(Errorf("%w: decode values: %w", errMetricsCorrupt, err));
  // The even path trusts the head's count for its times, so a decoded value count that differs
  // from it is corrupt.
  if (values.size() != static_cast<std::size_t>(h.Count))
    return Fail(Errorf("%w: decode values: %w: value count", errMetricsCorrupt, errMetricsCorrupt));
  out.even = true;
  out.start = h.Start;
  out.step =
      (static_cast<std::uint64_t>(h.End) - static_cast<std::uint64_t>(h.Start)) / static_cast<std::uint64_t>(h.Count - 1);
  out.values = values;
  return out;
}

// Checks the context once before decoding. Each sample then goes to fn in order, and the first
// error fn returns stops the visit.
Error visitBlock(const Context& ctx, const valueCodecs& codecs, sampleFunc fn, const storedBlock& block) {
  if (ctx.Done()) return ctx.Err();
  auto d = decodeSpans(codecs, block);
  if (!d) return d.error();
  if (!d->even) {
    for (const Sample& x : d->samples)
      if (Error err = fn(x.At, x.Value)) return err;
    return {};
  }
  // Times advance in unsigned arithmetic by the step from decodeSpans; step times Count - 1 equals
  // End - Start, so the last time is End.
  std::uint64_t at = static_cast<std::uint64_t>(d->start);
  for (const double v : d->values) {
    if (Error err = fn(static_cast<std::int64_t>(at), v)) return err;
    at += d->step;
  }
  return {};
}

// Decodes only the selected part of the head, then checks the context every 240 samples, starting
// before the first.
Error visitHead(const Context& ctx, codec::Codec& decoder, sampleFunc fn, headSnapshot& head) {
  auto samples = decodeSelectedHead(ctx, decoder, head);
  if (!samples) return samples.error();
  for (std::size_t i = 0; i < samples->size(); ++i) {
    if (i % 240 == 0 && ctx.Done()) return ctx.Err();
    if (Error err = fn((*samples)[i].At, (*samples)[i].Value)) return err;
  }
  return {};
}

Series seriesOf(const registeredSeries& s) {
  Series out;
  out.Kind = s.kind;
  for (const label& l : s.labels) {
    // The name label becomes Name; every other label goes into Labels, where emplace keeps the
    // first value of a repeated name.
    if (l.Name == kNameLabel) out.Name = l.Value;
    else out.Labels.emplace(l.Name, l.Value);
  }
  return out;
}

}  // namespace quernhold::metrics
