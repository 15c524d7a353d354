// Copies of SQLite files for snapshots: Copy writes a consistent, compact
// copy of a file that is in use, and ReadCopy reads such a copy. Both work
// through a read-only pool of their own, apart from the file's engine.
#pragma once

#include <cstdint>
#include <string_view>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/function_ref.h"
#include "quernhold/internal/sqlite/reader_writer.h"

namespace quernhold::internal::sqlite {

// Copies the SQLite file at source to destination with "vacuum into" (one
// consistent read of the file), creating the destination's missing folders
// with mode 0750, and returns the file's schema number: the migrations its
// history records. The destination must not exist, or be empty. A file
// without a migration history fails with "snapshot SQLite: migration
// history: %w".
Result<std::int64_t> Copy(const Context& ctx, std::string_view source, std::string_view destination);

// Opens the copy at path read-only, on one connection, and hands it to read
// as a Reader. read's queries carry their own contexts; the reader must not
// outlive the call. read's error becomes "read SQLite copy %s: %w".
Error ReadCopy(const Context& ctx, std::string_view path, FunctionRef<Error(Reader&)> read);

}  // namespace quernhold::internal::sqlite
