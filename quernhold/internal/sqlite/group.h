// Group commit: the single writes of many threads share one durable
// transaction on a File's writer connection (File::UpdateGroupedAs). This
// header holds what callers of grouped writes need besides File.
#pragma once

#include <cstdint>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/internal/sqlite/reader_writer.h"

namespace quernhold::internal::sqlite {

// A grouped write gets it (wrapped with the cause) when its group's commit
// failed after every write of the group had run: its data may or may not be
// stored.
inline const Error ErrCommitOutcomeUnknown = Sentinel(Error::New("commit outcome unknown"));

// A grouped write's statements run without their context's cancellation and
// deadline. For the Writer a grouped write is given, this returns a Writer
// over the same connection whose statements keep their context's deadline
// (they are interrupted when it passes) but still not its cancellation. Any
// other Writer is returned unchanged. The result lives as long as w.
Writer& UntilDeadline(Writer& w);

// Work many grouped writes of one group would each repeat, of which only
// the last matters once the group commits (a counter row each write sets
// anew): a write registers the hook with its group, and the leader runs it
// once, after the group's last write and before its commit, in the group's
// transaction. A hook's failure rolls the whole group back. Only the thread
// holding the writer touches a hook.
class GroupEnd {
 public:
  // After each write of the group once the hook is registered: whether that
  // write's work stays (false: its savepoint was rolled back).
  virtual void WriteEnded(bool kept) noexcept = 0;
  // At the end of the group, under the group's context.
  virtual Error Run(const Context& ctx, Writer& w) = 0;

 protected:
  GroupEnd() = default;
  GroupEnd(const GroupEnd&) = default;
  GroupEnd& operator=(const GroupEnd&) = default;
  ~GroupEnd() = default;
};

enum class Deferred : std::uint8_t {
  No,     // w is no grouped write's Writer: the caller does the work now
  First,  // registered with this group now
  Again,  // registered with this group already
};

// Registers hook with the group whose write w runs. The running write's
// outcome is reported to it like every later write's.
Deferred AtGroupEnd(Writer& w, GroupEnd& hook);

class Group;

}  // namespace quernhold::internal::sqlite
