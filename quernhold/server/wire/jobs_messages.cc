/*
 * Encodes and decodes the job queue engine's messages as maps keyed by small field numbers. Each
 * struct's Append writes its fields, and its Decode resets the value and then reads fields through
 * decodeBody; each switch reads only the numbers it knows. Nested pieces (Repeat, a job's fields,
 * a batch, one outcome) have lower-case readers that work on the caller's Decoder and leave the
 * final End check to that caller. Settle traffic, meaning outcome lists and their nil answers, has
 * fast paths. Plain outcomes are written into room sized in advance, and lists of the common shape
 * are read with a pointer of their own. When a list does not fit, the fast reader gives way to the
 * general one without having consumed anything.
 */
#include "quernhold/server/wire/jobs_messages.h"

#include "quernhold/server/wire/message_codec.h"

// Every text here is a str; the writers replace each run of bytes that is
// not UTF-8 with one U+FFFD (a key may be any bytes, and a JSON text's check
// ignores UTF-8),
// so that one such job cannot make the answers that list it unreadable.
namespace quernhold::server::wire {

using internal::OptStr;

namespace {

// Writes field n only when a repeat is present, as the key followed by the repeat's own nested
// map.
void appendRepeat(Map& m, std::uint64_t n, const std::optional<Repeat>& r) {
  if (!r) return;
  m.Key(n);
  r->Append(m.Buf());
}

// Runs one Decoder over a whole body and hands each field number to field, which reads that
// field's value. Returning true keeps the walk going to the last field, and End then gives the
// decoder's error, if any.
template <class F>
quernhold::Error decodeBody(std::string_view body, F&& field) {
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    field(d, n);
    return true;
  });
  return d.End();
}

// An outcome of the common shape (small integers, ASCII texts, no unknown or
// repeated field), read with a pointer of its own; nullptr, having set only
// fields the general reader sets the same way, for any other.
[[gnu::always_inline]] inline const unsigned char* fastOutcome(const unsigned char* p, const unsigned char* end, JobsOutcome& o) {
  // The first byte must be a one-byte map header whose low four bits hold the field count, so a
  // map of 16 or more fields always goes to the general reader.
  if (p == end || (*p & 0xf0) != 0x80) return nullptr;
  const unsigned n = *p & 0x0f;
  // Each field takes at least a key byte and a value byte, so n fields need 2n bytes after the
  // header. For n = 3 with 5 bytes in all, 6 > 4 rejects at once. p is before end here, so the
  // subtraction cannot wrap.
  if (2 * std::size_t{n} > static_cast<std::size_t>(end - p) - 1) return nullptr;
  p++;
  unsigned seen = 0;
  for (unsigned i = 0; i < n; i++) {
    if (p == end) return nullptr;
    // Keys must be single bytes from 1 to 6: k - 1 wraps for k = 0 and exceeds 5 for 7 and above.
    // seen keeps one bit per key, so a repeated key falls back to the general reader.
    const unsigned k = *p++;
    if (k - 1 > 5 || (seen >> k & 1) != 0) return nullptr;
    seen |= 1u << k;
    std::string_view s;
    std::int64_t v;
    switch (k) {
      case 1: p = internal::FastUint(p, end, o.Job); break;
      case 2: p = internal::FastUint(p, end, o.How); break;
      case 3:
        if ((p = internal::FastStr(p, end, s))) o.Err = s;
        break;
      case 4: p = internal::FastInt(p, end, o.At); break;
      case 5:
        // A negative After is left to the general reader.
        if ((p = internal::FastInt(p, end, v)) && v < 0) return nullptr;
        // After is set even when it is zero, since its presence is what field 5 carries.
        if (p) o.After = std::chrono::milliseconds(v);
        break;
      default:
        if ((p = internal::FastStr(p, end, s))) o.Progress = s;
        break;
    }
    if (p == nullptr) return nullptr;
  }
  return p;
}

// A list of outcomes all of the common shape, read in one loop; false, with
// the list as it was and nothing consumed, for any other.
[[gnu::noinline]] bool fastOutcomes(Decoder& d, std::vector<JobsOutcome>& list) {
  // The array and its elements' maps are two levels.
  const Decoder::Bytes rest = d.Unread(2);
  const unsigned char* const end = rest.end;
  std::size_t count = 0;
  // FastArray reads the array header at the unread position and gives the place past it with count
  // set; nullptr sends the body to the general reader.
  const unsigned char* p = internal::FastArray(rest.at, end, count);
  if (p == nullptr) return false;
  // Outcomes are appended after whatever the list already held, and first marks where to cut back
  // to.
  const std::size_t first = list.size();
  list.reserve(first + count);
  for (std::size_t i = 0; i < count; i++) {
    // Each element is emplaced zeroed and filled in place. An element that does not fit the common
    // shape cuts the list back to first, and the decoder, never resumed, rereads the whole array
    // the general way.
    p = fastOutcome(p, end, list.emplace_back());
    if (p == nullptr) {
      list.resize(first);
      return false;
    }
  }
  // Only now does the decoder move past the array and all its outcomes.
  d.Resume(p);
  return true;
}

// A list of settlements that all succeeded (nil each), in one step; false,
// having consumed nothing, for any other.
bool fastNils(Decoder& d, std::vector<std::optional<Error>>& list) {
  const Decoder::Bytes rest = d.Unread();
  std::size_t count = 0;
  const unsigned char* p = internal::FastArray(rest.at, rest.end, count);
  if (p == nullptr) return false;
  // A nil is one byte, so count nils occupy exactly the next count bytes. Any other byte means an
  // error entry and the general reader.
  for (std::size_t i = 0; i < count; i++)
    if (p[i] != 0xc0) return false;
  // Resizing appends count empty optionals, one per success.
  list.resize(list.size() + count);
  d.Resume(p + count);
  return true;
}

[[gnu::always_inline]] inline void readOutcome(Decoder& d, JobsOutcome& o) {
  const Decoder::Bytes rest = d.Unread();
  // The fast read starts where the decoder stands. When it declines, the decoder has not moved, so
  // decodeFields reads the same outcome from its start.
  if (const unsigned char* p = fastOutcome(rest.at, rest.end, o)) return d.Resume(p);
  o.decodeFields(d);
}

// Only outcomes with neither Err nor Progress qualify, so the raw writer deals in integers alone.
bool plainOutcome(const JobsOutcome& o) { return o.Err.empty() && o.Progress.empty(); }

// An outcome without texts, written through a raw pointer: at most a map
// header, four keys and four integers.
constexpr std::size_t kPlainOutcomeMost = 1 + 4 * (1 + internal::kPutIntMost);
[[gnu::always_inline]] inline char* putPlainOutcome(char* p, const JobsOutcome& o) {
  // The header byte is reserved first and filled last, once the number of written fields is known.
  // There are at most four fields, so it stays a one-byte map header.
  char* head = p++;
  unsigned count = 0;
  // Zero integers are left out and read back as zero. Fields 3 and 6 never appear here, because
  // plainOutcome has ruled out both texts.
  if (o.Job != 0) {
    *p++ = 1;
    p = internal::PutUint(p, o.Job);
    count++;
  }
  if (o.How != 0) {
    *p++ = 2;
    p = internal::PutUint(p, o.How);
    count++;
  }
  if (o.At != 0) {
    *p++ = 4;
    p = internal::PutInt(p, o.At);
    count++;
  }
  if (o.After) {
    *p++ = 5;
    p = internal::PutInt(p, o.After->count());
    count++;
  }
  *head = static_cast<char>(0x80 | count);
  return p;
}

}  // namespace

void Repeat::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  OptStr(m, 1, Cron);
  OptStr(m, 2, Zone);
  internal::Duration(m, 3, Every.count());
  m.End();
}

// Resets first, so fields missing from the map are zero even when this Repeat held an earlier
// value. There is no End here; the enclosing reader's decoder makes the final check.
void Repeat::decode(Decoder& d) {
  *this = {};
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: Cron = d.Str(); break;
      case 2: Zone = d.Str(); break;
      case 3: Every = d.Duration(); break;
      default: break;
    }
    return true;
  });
}

void JobsQueue::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  internal::Str(m, 1, Name);
  internal::Duration(m, 2, Lease.count());
  optionalUint(m, 3, MaxAttempts);
  internal::Duration(m, 4, BackoffFirst.count());
  internal::Duration(m, 5, BackoffMost.count());
  optionalUint(m, 6, MaxWaiting);
  internal::Duration(m, 7, KeepFailed.count());
  internal::Duration(m, 8, KeepDone.count());
  // Field 9 is present only with a schedule, which is what makes this open a schedule's rather
  // than a plain queue's.
  appendRepeat(m, 9, Schedule);
  optionalUint(m, 10, MaxRunning);
  OptStr(m, 11, In);
  // MustExist is written only when true; its absence reads back as false.
  if (MustExist) m.Bool(12, true);
  m.End();
}

quernhold::Error JobsQueue::Decode(std::string_view body) {
  *this = {};
  return decodeBody(body, [&](Decoder& d, std::uint64_t n) {
    switch (n) {
      case 1: Name = d.Str(); break;
      case 2: Lease = d.Duration(); break;
      case 3: MaxAttempts = d.Uint(); break;
      case 4: BackoffFirst = d.Duration(); break;
      case 5: BackoffMost = d.Duration(); break;
      case 6: MaxWaiting = d.Uint(); break;
      case 7: KeepFailed = d.Duration(); break;
      case 8: KeepDone = d.Duration(); break;
      // emplace starts a fresh Repeat even if one was already set by an earlier field 9.
      case 9: Schedule.emplace().decode(d); break;
      case 10: MaxRunning = d.Uint(); break;
      case 11: In = d.Str(); break;
      case 12: MustExist = d.Bool(); break;
      default: break;
    }
  });
}

// Writes fields 1 to 5 into a map that the caller opens and closes, so JobsBatch and JobsChange
// share one encoding.
void JobsJob::appendFields(Map& m) const {
  internal::Str(m, 1, Value);
  OptStr(m, 2, Key);
  optionalInt(m, 3, At);
  internal::Duration(m, 4, After.count());
  appendRepeat(m, 5, Repeat);
}

// Callers in this file ignore the result; JobsChange picks out field 6 before calling.
bool JobsJob::decodeField(Decoder& d, std::uint64_t n) {
  switch (n) {
    case 1: Value = d.Str(); return true;
    case 2: Key = d.Str(); return true;
    case 3: At = d.Int(); return true;
    case 4: After = d.Duration(); return true;
    case 5: Repeat.emplace().decode(d); return true;
    default: return false;
  }
}

void JobsBatch::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  m.Uint(1, Handle);
  m.Key(2);
  // Field 2 is written even for no jobs, as an empty array, and each job goes as its own map.
  AppendArray(m.Buf(), static_cast<std::uint32_t>(Jobs.size()));
  for (const JobsJob& j : Jobs) {
    Map jm = BeginMap(m.Buf());
    j.appendFields(jm);
    jm.End();
  }
  m.End();
}

void JobsBatch::decode(Decoder& d) {
  *this = {};
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: Handle = d.Uint(); break;
      case 2:
        // Each job is a map read field by field; numbers outside 1 to 5 are left unread.
        internal::ReadList(d, Jobs, [&](JobsJob& j) {
          d.Fields([&](std::uint64_t k) {
            j.decodeField(d, k);
            return true;
          });
        });
        break;
      default: break;
    }
    return true;
  });
}

// decode resets the batch itself, so Decode does not.
quernhold::Error JobsBatch::Decode(std::string_view body) {
  Decoder d(body);
  decode(d);
  return d.End();
}

void JobsChange::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  Job.appendFields(m);
  optionalUint(m, 6, Handle);
  m.End();
}

quernhold::Error JobsChange::Decode(std::string_view body) {
  *this = {};
  return decodeBody(body, [&](Decoder& d, std::uint64_t n) {
    // Field 6 is the handle; every other number goes to the job, whose decodeField takes 1 to 5.
    if (n == 6) {
      Handle = d.Uint();
    } else {
      Job.decodeField(d, n);
    }
  });
}

void JobsKey::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  m.Uint(1, Handle);
  internal::Str(m, 2, Key);
  m.End();
}

quernhold::Error JobsKey::Decode(std::string_view body) {
  *this = {};
  return decodeBody(body, [&](Decoder& d, std::uint64_t n) {
    switch (n) {
      case 1: Handle = d.Uint(); break;
      case 2: Key = d.Str(); break;
      default: break;
    }
  });
}

void JobsEntry::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  if (Found) m.Bool(1, true);
  OptStr(m, 2, Key);
  OptStr(m, 3, Value);
  optionalInt(m, 4, At);
  optionalUint(m, 5, Attempt);
  optionalUint(m, 6, State);
  OptStr(m, 7, Err);
  OptStr(m, 8, Repeat);
  optionalUint(m, 9, Ahead);
  OptStr(m, 10, Progress);
  optionalInt(m, 11, Ran);
  optionalUint(m, 12, Took);
  m.End();
}

quernhold::Error JobsEntry::Decode(std::string_view body) {
  *this = {};
  return decodeBody(body, [&](Decoder& d, std::uint64_t n) {
    switch (n) {
      case 1: Found = d.Bool(); break;
      case 2: Key = d.Str(); break;
      case 3: Value = d.Str(); break;
      case 4: At = d.Int(); break;
      case 5: Attempt = d.Uint(); break;
      case 6: State = d.Uint(); break;
      case 7: Err = d.Str(); break;
      case 8: Repeat = d.Str(); break;
      case 9: Ahead = d.Uint(); break;
      case 10: Progress = d.Str(); break;
      case 11: Ran = d.Int(); break;
      case 12: Took = d.Uint(); break;
      default: break;
    }
  });
}

void JobsLease::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  optionalUint(m, 1, Handle);
  internal::Duration(m, 2, Lease.count());
  m.End();
}

quernhold::Error JobsLease::Decode(std::string_view body) {
  *this = {};
  return decodeBody(body, [&](Decoder& d, std::uint64_t n) {
    switch (n) {
      case 1: Handle = d.Uint(); break;
      case 2: Lease = d.Duration(); break;
      default: break;
    }
  });
}

void JobsHeld::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  if (Found) m.Bool(1, true);
  optionalUint(m, 2, Job);
  OptStr(m, 3, Key);
  OptStr(m, 4, Value);
  optionalInt(m, 5, At);
  optionalUint(m, 6, Attempt);
  if (Cancelled) m.Bool(7, true);
  m.End();
}

quernhold::Error JobsHeld::Decode(std::string_view body) {
  *this = {};
  return decodeBody(body, [&](Decoder& d, std::uint64_t n) {
    switch (n) {
      case 1: Found = d.Bool(); break;
      case 2: Job = d.Uint(); break;
      case 3: Key = d.Str(); break;
      case 4: Value = d.Str(); break;
      case 5: At = d.Int(); break;
      case 6: Attempt = d.Uint(); break;
      case 7: Cancelled = d.Bool(); break;
      default: break;
    }
  });
}

void JobsOutcome::Append(std::string& dst) const {
  // For a plain outcome, room for the largest one is reserved, and the callback returns the length
  // actually used, so the string keeps only the bytes written.
  if (plainOutcome(*this)) {
    const std::size_t old = dst.size();
    dst.resize_and_overwrite(old + kPlainOutcomeMost, [&](char* b, std::size_t) {
      return static_cast<std::size_t>(putPlainOutcome(b + old, *this) - b);
    });
    return;
  }
  Map m = BeginMap(dst);
  optionalUint(m, 1, Job);
  optionalUint(m, 2, How);
  OptStr(m, 3, Err);
  optionalInt(m, 4, At);
  // After is written whenever present, zero included, so the reader sees field 5 exactly when it
  // was set.
  if (After) m.Int(5, After->count());
  OptStr(m, 6, Progress);
  m.End();
}

// Goes through readOutcome, so a nested outcome tries the fast reader first.
void JobsOutcome::decode(Decoder& d) { readOutcome(d, *this); }

void JobsOutcome::decodeFields(Decoder& d) {
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: Job = d.Uint(); break;
      case 2: How = d.Uint(); break;
      case 3: Err = d.StrBytes(); break;
      case 4: At = d.Int(); break;
      case 5: After = d.Duration(); break;
      case 6: Progress = d.StrBytes(); break;
      default: break;
    }
    return true;
  });
}

quernhold::Error JobsOutcome::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  decode(d);
  return d.End();
}

void JobsOutcomes::Append(std::string& dst) const {
  const std::size_t n = Outcomes.size();
  // No outcomes give an empty map with field 1 left out, which reads back as an empty list.
  if (n == 0) return AppendMap(dst, 0);
  // A map of one field: its key and the array's header.
  char head[8] = {'\x81', 1};
  // head holds the map byte, the key 1 and the array header for n.
  const std::size_t head_size = static_cast<std::size_t>(internal::PutArrayHeader(head + 2, n) - head);
  dst.append(head, head_size);
  // Runs of outcomes without texts (acks and most others) are written
  // through one stretch of room each; an outcome with a text by its Append.
  const JobsOutcome* const outcomes = Outcomes.data();  // held in a register: the writes are chars
  for (std::size_t i = 0; i < n;) {
    // An outcome with a text breaks the run and is written by its own Append.
    if (!plainOutcome(outcomes[i])) {
      outcomes[i++].Append(dst);
      continue;
    }
    // Room for the usual outcome of up to eight bytes each, and for one of
    // the most; a run that needs more goes on in a further stretch.
    const std::size_t stop = i + std::min<std::size_t>(n - i, 1024);
    const std::size_t old = dst.size();
    // Example: a run of 1024 plain outcomes gets 8192 bytes plus kPlainOutcomeMost. Writing goes
    // on while p <= last, which always leaves room for one largest outcome. If wide integers push
    // p past last after 900 outcomes, i becomes 900 and the next turn opens a new stretch. The
    // first outcome always fits, because last starts (stop - i) * 8 bytes past p.
    dst.resize_and_overwrite(old + (stop - i) * 8 + kPlainOutcomeMost, [&](char* b, std::size_t size) {
      char* p = b + old;
      const char* const last = b + size - kPlainOutcomeMost;
      std::size_t k = i;
      // Stops at the end of the run, when room runs low, or at an outcome with a text; i then
      // records where the outer loop resumes.
      for (; k < stop && p <= last && plainOutcome(outcomes[k]); k++) p = putPlainOutcome(p, outcomes[k]);
      i = k;
      return static_cast<std::size_t>(p - b);
    });
  }
}

quernhold::Error JobsOutcomes::Decode(std::string_view body) {
  *this = {};
  return decodeBody(body, [&](Decoder& d, std::uint64_t n) {
    // Field 1 first tries the whole-list fast reader. If that declines, the general list reader
    // takes over, and its readOutcome still tries the fast path for each element.
    if (n == 1 && !fastOutcomes(d, Outcomes))
      internal::ReadList(d, Outcomes, [&](JobsOutcome& o) { readOutcome(d, o); });
  });
}

void JobsSettled::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  m.Key(1);
  // Errors is always written, one element per outcome: nil for a success, otherwise the error's
  // map.
  AppendArray(m.Buf(), static_cast<std::uint32_t>(Errors.size()));
  for (const std::optional<wire::Error>& e : Errors) {
    if (e) {
      e->Append(m.Buf());
    } else {
      AppendNil(m.Buf());
    }
  }
  m.End();
}

quernhold::Error JobsSettled::Decode(std::string_view body) {
  *this = {};
  return decodeBody(body, [&](Decoder& d, std::uint64_t n) {
    // Numbers other than 1 are not read here, and a list made only of nils is taken by fastNils.
    if (n != 1 || fastNils(d, Errors)) return;
    internal::ReadList(d, Errors, [&](std::optional<wire::Error>& e) {
      // A nil element stays an empty optional; any other element is decoded as an Error.
      if (!d.Nil()) e.emplace().decode(d);
    });
  });
}

void JobsAnswer::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  optionalUint(m, 1, Job);
  OptStr(m, 2, Name);
  OptStr(m, 3, Answer);
  m.End();
}

quernhold::Error JobsAnswer::Decode(std::string_view body) {
  *this = {};
  return decodeBody(body, [&](Decoder& d, std::uint64_t n) {
    switch (n) {
      case 1: Job = d.Uint(); break;
      case 2: Name = d.Str(); break;
      case 3: Answer = d.Str(); break;
      default: break;
    }
  });
}

void JobsKept::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  if (Found) m.Bool(1, true);
  OptStr(m, 2, Answer);
  m.End();
}

quernhold::Error JobsKept::Decode(std::string_view body) {
  *this = {};
  return decodeBody(body, [&](Decoder& d, std::uint64_t n) {
    switch (n) {
      case 1: Found = d.Bool(); break;
      case 2: Answer = d.Str(); break;
      default: break;
    }
  });
}

void JobsQuery::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  m.Uint(1, Handle);
  OptStr(m, 2, Prefix);
  optionalUint(m, 3, State);
  OptStr(m, 4, After);
  optionalUint(m, 5, Limit);
  m.End();
}

quernhold::Error JobsQuery::Decode(std::string_view body) {
  *this = {};
  return decodeBody(body, [&](Decoder& d, std::uint64_t n) {
    switch (n) {
      case 1: Handle = d.Uint(); break;
      case 2: Prefix = d.Str(); break;
      case 3: State = d.Uint(); break;
      case 4: After = d.Str(); break;
      case 5: Limit = d.Uint(); break;
      default: break;
    }
  });
}

void JobsPage::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  if (More) m.Bool(1, true);
  OptStr(m, 2, After);
  m.End();
}

quernhold::Error JobsPage::Decode(std::string_view body) {
  *this = {};
  return decodeBody(body, [&](Decoder& d, std::uint64_t n) {
    switch (n) {
      case 1: More = d.Bool(); break;
      case 2: After = d.Str(); break;
      default: break;
    }
  });
}

void JobsWorkers::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  optionalUint(m, 1, Handle);
  optionalUint(m, 2, Workers);
  internal::Duration(m, 3, Timeout.count());
  if (UntilIdle) m.Bool(4, true);
  if (Cancels) m.Bool(5, true);
  m.End();
}

quernhold::Error JobsWorkers::Decode(std::string_view body) {
  *this = {};
  return decodeBody(body, [&](Decoder& d, std::uint64_t n) {
    switch (n) {
      case 1: Handle = d.Uint(); break;
      case 2: Workers = d.Uint(); break;
      case 3: Timeout = d.Duration(); break;
      case 4: UntilIdle = d.Bool(); break;
      case 5: Cancels = d.Bool(); break;
      default: break;
    }
  });
}

}  // namespace quernhold::server::wire
