/*
 * Turns server failures into the error sent on the wire: sentinel errors name the server's own
 * conditions, and a code table and the context's cause choose the code. WhatOf picks detail fields
 * out of the typed error, if any, that the failure wraps. Failure puts these together, passing an
 * existing wire::Error through unchanged and otherwise combining code, text and details.
 * BatchError tags a failure with its call's index, which WhatOf reports as "call".
 */
#include "quernhold/server/errors.h"

#include <array>
#include <utility>

#include "quernhold/base/format.h"
#include "quernhold/blobs/blobs.h"
#include "quernhold/internal/sqlite/group.h"
#include "quernhold/jobs/job_errors.h"
#include "quernhold/kv/keys.h"
#include "quernhold/metrics/series.h"
#include "quernhold/records/records.h"
#include "quernhold/server/conn.h"
#include "quernhold/server/wire/message_errors.h"
#include "quernhold/sqldb/constraint.h"
#include "quernhold/store_errors.h"

namespace quernhold::server::detail {

// Sentinels are matched with Is, so each one's identity matters and not its text.
const Error errClosing = Sentinel(Error::New("the server is closing"));
const Error errTooManyConnections = Sentinel(Error::New("too many connections"));
const Error errNoHello = Sentinel(Error::New("no HELLO within the handshake's time"));
const Error errDisplaced =
    Sentinel(Error::New("a newer connection took the place of this one before its HELLO"));
const Error errSilentClient = Sentinel(Error::New("the client said nothing past a PING"));
const Error errUnknownToken = Sentinel(Error::New("a remote connection's HELLO carries no token the server knows"));
const Error errForeignUser = Sentinel(Error::New("a local connection of another user"));
const Error errClientGone = Sentinel(Error::New("the client went away"));
const Error errClientCancelled = Sentinel(Error::New("the client cancelled the stream"));
const Error errUnanswered = Sentinel(Error::New("server: a handler returned without answering its stream"));
const Error errInternal = Sentinel(Error::New("internal error"));
const Error errRowsOnly = Sentinel(Error::New("a data connection changes rows, not the schema"));
const Error errAdminOnly = Sentinel(Error::New("only an admin connection can do this"));
const Error errStopsWithProgram =
    Sentinel(Error::New("server: this server stops with its program, not at a client's request"));
// These two wrap ErrInvalidRequest and ErrResourceLimit, so the code table gives them "invalid"
// and "limit".
const Error errSettlesOnStream =
    Sentinel(Errorf("%w: jobs: a job a work stream handed over settles on its stream", ErrInvalidRequest));
const Error errStatementDeadline =
    Sentinel(Errorf("%w: a data connection's statement ran past its deadline", ErrResourceLimit));

namespace {

struct CodeEntry {
  const Error* err;
  const char* code;
};

// Searched in order: the first value the failure wraps gives the code.
const std::array<CodeEntry, 15>& ErrorCodes() {
  // A function-local static is built on first call, after the globals it points to have been
  // initialized. Order matters here: ErrCommitOutcomeUnknown comes first, so a failure that also
  // wraps another listed error still reads "outcome_unknown".
  static const std::array<CodeEntry, 15> table{{
      {&internal::sqlite::ErrCommitOutcomeUnknown, "outcome_unknown"},
      {&errRowsOnly, "permission"},
      {&errAdminOnly, "permission"},
      {&errStopsWithProgram, "permission"},
      {&ErrInvalidRequest, "invalid"},
      {&ErrResourceLimit, "limit"},
      {&ErrStoreClosed, "closed"},
      {&ErrInUse, "in_use"},
      {&ErrStateChanged, "conflict"},
      {&ErrCorruptData, "corrupt"},
      {&ErrTooOld, "too_old"},
      {&ErrTooNew, "too_new"},
      {&ErrSuspended, "suspended"},
      {&wire::ErrUnknownField, "unimplemented"},
      {&wire::ErrInvalidMessage, "invalid"},
  }};
  return table;
}

std::string Decimal(std::int64_t n) { return Sprintf("%d", n); }

}  // namespace

// The table is searched first; after that, cancellation and closing are checked on both the error
// and the context's cause, so a failure caused by a cancelled context reads "cancelled". A bare
// deadline reads "limit"; anything else reads "internal". For example, errStatementDeadline
// matches ErrResourceLimit in the table and gives "limit".
wire::Code CodeOf(const Context& ctx, const Error& err) {
  for (const CodeEntry& e : ErrorCodes())
    if (Is(err, *e.err)) return e.code;
  const Error cause = ctx.Cause();
  if (Is(err, errClientCancelled) || Is(cause, errClientCancelled)) return "cancelled";
  if (Is(err, errClosing) || Is(cause, errClosing)) return "unavailable";
  if (Is(err, ErrDeadlineExceeded)) return "limit";
  return "internal";
}

wire::NameMap RecordsWhat(const Error& err) {
  wire::NameMap what;
  // A zero time counts as 0.
  auto nanos = [](Time t) { return t.IsZero() ? std::int64_t{0} : t.UnixNano(); };
  if (const auto* r = As<records::RecordError>(err)) {
    what["call"] = Decimal(r->Index);
    what["stream"] = r->Stream;
    what["name"] = r->Name;
  } else if (const auto* d = As<records::DamageError>(err)) {
    what["stream"] = d->Damage.Stream;
    what["reason"] = d->Damage.Reason;
    // Zero values are left out of the map, not sent as "0".
    if (d->Damage.Segment != 0) what["segment"] = Decimal(d->Damage.Segment);
    if (d->Damage.HeadRow != 0) what["head row"] = Decimal(d->Damage.HeadRow);
    if (const std::int64_t from = nanos(d->Damage.From); from != 0) what["from"] = Decimal(from);
    if (const std::int64_t to = nanos(d->Damage.To); to != 0) what["to"] = Decimal(to);
  }
  return what;
}

Error BatchError(std::int64_t index, const Error& err) {
  // The index appears in the text as, for example, "call 3 of the batch: <cause>", and the
  // original error stays wrapped, so Is and As still find it.
  return Error::Typed(OpError{index, err}, Sprintf("call %d of the batch: %v", index, err), {err});
}

wire::NameMap WhatOf(const Error& err) {
  wire::NameMap what;
  if (const auto* op = As<OpError>(err)) {
    // The inner error's details come first, and "call" is written after them, so the batch index
    // replaces any "call" a RecordError had set.
    what = WhatOf(op->err);
    what["call"] = Decimal(op->index);
    return what;
  }
  if (const auto* u = As<wire::UnknownFieldsError>(err)) {
    what["field"] = u->List();
  } else if (const auto* l = As<LimitError>(err)) {
    what["limit"] = l->Name;
    what["wanted"] = Decimal(l->Wanted);
    what["bound"] = Decimal(l->Bound);
  } else if (const auto* k = As<kv::KeyError>(err)) {
    what["bucket"] = k->Bucket;
    what["key"] = k->Path;
  } else if (const auto* j = As<jobs::JobError>(err)) {
    what["queue"] = j->Queue;
    what["key"] = j->Key;
  } else if (const auto* b = As<blobs::KeyError>(err)) {
    what["bucket"] = b->Bucket;
    what["key"] = b->Path;
  } else if (const auto* c = As<sqldb::ConstraintError>(err)) {
    if (!c->Table.empty()) what["table"] = c->Table;
    if (!c->Constraint.empty()) what["constraint"] = c->Constraint;
  } else if (const auto* m = As<metrics::SeriesError>(err)) {
    for (const auto& [name, value] : m->Labels) what[name] = value;
    // "__name__" is set after the labels, so it overrides a label of that name.
    if (!m->Name.empty()) what["__name__"] = m->Name;
  } else {
    // RecordsWhat returns an empty map when the error is neither records type.
    return RecordsWhat(err);
  }
  return what;
}

wire::Error Failure(const Context& ctx, const Error& err) {
  // An error that already is a wire::Error keeps its own code, message and details.
  if (const auto* w = As<wire::Error>(err)) return *w;
  return wire::Error{.Code = CodeOf(ctx, err), .Message = err.Text(), .What = WhatOf(err)};
}

// ErrClosed, or anything wrapping it, counts as no error; every other error passes through.
Error UnlessClosed(const Error& err) { return Is(err, ErrClosed) ? Error{} : err; }

}  // namespace quernhold::server::detail
