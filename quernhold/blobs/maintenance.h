// The steps of a maintenance pass, each bounded: batches of 10,000 rows,
// each in a write transaction of its own, at most ten per kind and pass.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/function_ref.h"
#include "quernhold/blobs/object_call.h"

namespace quernhold::blobs::detail {

inline constexpr std::int64_t kBatch = 10'000;
inline constexpr int kBatches = 10;

// Deletes expired objects: the first 10,000 in order of expiry at ?1 now.
inline constexpr std::string_view kExpireStatement =
    "delete from objects where (bucket, path) in (select bucket, path from objects where expires <= ?1 "
    "order by expires limit ?2) returning content";
// Deletes what the mark (?1 bucket, ?2 prefix, ?4 revision) hides: the first
// 10,000 rows of the bucket with ?2 <= path < ?3 and a revision at or below
// the mark's.
inline constexpr std::string_view kDropStatement =
    "delete from objects where (bucket, path) in (select bucket, path from objects where bucket = ?1 "
    "and path >= ?2 and path < ?3 and revision <= ?4 limit ?5) returning content";
inline constexpr std::string_view kUnnamedQuery =
    "select id from contents where names = 0 order by id limit cast(?1 as integer)";

// One batch's deletion inside its transaction: the contents of the rows it
// deleted, one per row.
using BatchDelete = FunctionRef<Result<std::vector<std::int64_t>>(Change&, sqlite::Writer&)>;

// Up to ten batches, each deleting rows and taking their contents' names in
// one transaction, then removing the files freed; stops after a batch of
// fewer than 10,000 rows. The rows deleted by committed batches, and the
// failure that stopped them.
std::int64_t Batches(const Context& ctx, State& s, BatchDelete del, Error& err);

// A cleared mark as stored.
struct Mark {
  std::int64_t bucket = 0;
  std::string prefix;
  std::int64_t revision = 0;
};

std::int64_t Expire(const Context& ctx, State& s, Error& err);
// The objects one mark hides, then the mark itself once they are gone and
// its revision is still the one read.
std::int64_t DropMark(const Context& ctx, State& s, const Mark& m, Error& err);
std::int64_t DropCleared(const Context& ctx, State& s, Error& err);
// The files and rows of contents no key names, unless a snapshot holds or
// wants the collection lock.
std::int64_t RemoveUnnamed(const Context& ctx, State& s, Error& err);

// The periodic pass: one pass and, with debug logging on, its line.
Error MaintainInBackground(const Context& ctx, Store& store);

}  // namespace quernhold::blobs::detail
