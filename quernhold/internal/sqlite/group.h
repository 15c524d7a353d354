// Group commit: the single writes of many threads share one durable
// transaction on a File's writer connection (File::UpdateGroupedAs). This
// header holds what callers of grouped writes need besides File.
#pragma once

#include "quernhold/base/errors.h"
#include "quernhold/internal/sqlite/reader_writer.h"

namespace quernhold::internal::sqlite {

// A grouped write gets it (wrapped with the cause) when its group's commit
// failed after every write of the group had run: its data may or may not be
// stored.
inline const Error& ErrCommitOutcomeUnknown = Sentinel(Error::New("commit outcome unknown"));

// A grouped write's statements run without their context's cancellation and
// deadline. For the Writer a grouped write is given, this returns a Writer
// over the same connection whose statements keep their context's deadline
// (they are interrupted when it passes) but still not its cancellation. Any
// other Writer is returned unchanged. The result lives as long as w.
Writer& UntilDeadline(Writer& w);

class Group;

}  // namespace quernhold::internal::sqlite
