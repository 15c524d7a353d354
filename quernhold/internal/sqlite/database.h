// The seam between an engine that keeps its tables inside another engine's
// SQLite file (the job queue inside an SQL database) and the engine that owns
// that file. Both sides depend on this header only, never on each other.
#pragma once

#include <cstdint>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"

namespace quernhold::internal::sqlite {

class File;
class Writer;

// A source of the file a guest engine's tables live in.
class Database {
 public:
  virtual ~Database() = default;
  // The file the tables are to live in, owned by the source and the same for
  // its whole life; null when the source has no open file.
  virtual File* SQLiteFile() = 0;
};

// One change a guest engine adds to the owner's write transaction. The owner
// asks its size, applies it with its own file and the transaction's writer,
// and once the transaction has ended calls Done exactly once with the
// outcome (success when it committed).
class Change {
 public:
  virtual ~Change() = default;
  virtual Error Apply(const Context& ctx, File& file, Writer& writer) = 0;
  virtual Result<std::int64_t> Bytes() = 0;
  virtual void Done(Error outcome) = 0;
};

}  // namespace quernhold::internal::sqlite
