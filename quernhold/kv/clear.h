// The clear step shared by buckets and counters. Package-private.
#pragma once

#include <cstdint>
#include <string_view>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/internal/sqlite/reader_writer.h"

namespace quernhold::kv::detail {

struct State;

inline constexpr std::int64_t kClearBound = 10'000;

// Inside a running write: deletes the branch's rows when at most
// kClearBound, else marks the branch (refused inside a Tx).
Error ClearIn(const Context& ctx, internal::sqlite::Writer& w, State& state, std::int64_t bucket,
              std::string_view prefix, bool in_tx);

// Deletes rows by a "... returning spill" statement, then their spilled
// values: the rows deleted.
Result<std::int64_t> DeleteReturningSpill(const Context& ctx, internal::sqlite::Writer& w, std::string_view query,
                                          std::span<const internal::sqlite::Arg> args, std::string_view what);

}  // namespace quernhold::kv::detail
