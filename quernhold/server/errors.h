// The server's own error values, and how any error a handler returns becomes
// the wire Error of a failed answer: its code from an ordered table of
// sentinels (else from the cause of the stream's context), its message the
// error's full text, its details the fields of the first typed error found.
#pragma once

#include <cstdint>
#include <string>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/server/wire/error_message.h"
#include "quernhold/server/wire/handshake.h"

namespace quernhold::server::detail {

// "the server is closing": a closing server's refusals and causes.
extern const Error errClosing;
// "too many connections": a connection past the bound of its kind.
extern const Error errTooManyConnections;
// "no HELLO within the handshake's time": a session's cause.
extern const Error errNoHello;
// "a newer connection took the place of this one before its HELLO": an
// unproven connection that gave way to a newer one at the bound of
// handshakes.
extern const Error errDisplaced;
// "the client said nothing past a PING": a session's cause.
extern const Error errSilentClient;
// "a remote connection's HELLO carries no token the server knows".
extern const Error errUnknownToken;
// "a local connection of another user": a local peer that is not the
// server's own user.
extern const Error errForeignUser;
// "the client went away": the loss of every open stream when a connection ends.
extern const Error errClientGone;
// "the client cancelled the stream": a CANCEL's cause.
extern const Error errClientCancelled;
// "server: a handler returned without answering its stream".
extern const Error errUnanswered;
// "internal error".
extern const Error errInternal;
// "a data connection changes rows, not the schema".
extern const Error errRowsOnly;
// "only an admin connection can do this".
extern const Error errAdminOnly;
// "server: this server stops with its program, not at a client's request".
extern const Error errStopsWithProgram;
// "invalid request: jobs: a job a work stream handed over settles on its stream".
extern const Error errSettlesOnStream;
// "resource limit: a data connection's statement ran past its deadline".
extern const Error errStatementDeadline;

// The failure of one call of a batch (kv batch and view, jobs enqueue, SQL
// batch): "call %d of the batch: %v", unwrapping to err; its wire details
// are err's and "call" with the index.
struct OpError {
  std::int64_t index = 0;
  Error err;
};
Error BatchError(std::int64_t index, const Error& err);

// The wire code of err on a stream with this context.
wire::Code CodeOf(const Context& ctx, const Error& err);
// The details of the first typed error in err's chain, or none.
wire::NameMap WhatOf(const Error& err);
// The same for the records engine's record and damage errors.
wire::NameMap RecordsWhat(const Error& err);
// The wire Error a failed call sends: a wire Error found in err's chain
// unchanged, else code, full text and details.
wire::Error Failure(const Context& ctx, const Error& err);

// None for the errors of a connection already closed (on either side of
// this process), err otherwise.
Error UnlessClosed(const Error& err);

}  // namespace quernhold::server::detail
