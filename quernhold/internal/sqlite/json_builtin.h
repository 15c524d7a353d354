// SQLite's own json_set and json_insert, called directly. SQLite 3.40.1
// implements both with one C function that tells them apart by the user
// data of the function it runs as (nonzero for json_set) and touches the
// call's context only through SQLite's public interface: a function of
// ours registered with that user data may check a call's arguments and
// then hand its own context to SQLite's function, with SQLite's result,
// subtype and errors and no statement of its own.
//
// SQLite exports no such function. Its table of built-in JSON functions
// lies in the library's writable data: it is found there once per process
// and taken only when every entry of the table is as SQLite 3.40.1 builds
// it and the function answers a few calls exactly as json_set and
// json_insert do; otherwise none is given, and callers fall back to SQLite's
// functions on a connection of their own (functions_json.h).
#pragma once

struct sqlite3_context;
struct sqlite3_value;

namespace quernhold::internal::sqlite {

using ScalarFunction = void (*)(sqlite3_context*, int, sqlite3_value**);

// The user data that makes SQLite's function json_set (JSON_ISSET in
// SQLite's json.c); json_insert's is null.
inline void* const kJsonSetData = reinterpret_cast<void*>(4);

// SQLite's json_set and json_insert function, or null when it was not
// found as SQLite 3.40.1 has it.
ScalarFunction BuiltinJsonSet() noexcept;

}  // namespace quernhold::internal::sqlite
