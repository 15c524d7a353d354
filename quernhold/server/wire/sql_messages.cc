/*
 * Turns the SQL engine's requests and answers into MessagePack maps with numbered keys, and back.
 * One set of templates serves all three value variants: appendValue picks the wire type from the
 * held alternative, readValue picks the alternative from the wire type, and sameValue compares
 * floats by their bits. A statement writes its fields through appendFields and reads them through
 * decode, so a batch can embed statements without a handle and read them on its own Decoder. Many
 * fields are written only when non-empty or true, and each Decode clears the struct so that absent
 * keys read back as defaults.
 */
#include "quernhold/server/wire/sql_messages.h"

#include <type_traits>

#include "quernhold/server/wire/message_codec.h"

namespace quernhold::server::wire {
namespace {

// Each alternative maps to exactly one writer. SQLBytes and SQLBytesView both land in the last
// branch and write their Bytes as bin, while std::string and std::string_view both go to
// AppendText, so a text and a bytes value with the same content stay distinct on the wire.
template <class V>
void appendValue(std::string& dst, const V& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, SQLNull>) {
          AppendNil(dst);
        } else if constexpr (std::is_same_v<T, bool>) {
          AppendBool(dst, x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          AppendInt(dst, x);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendFloat(dst, x);
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
          AppendText(dst, x);
        } else {
          AppendBin(dst, x.Bytes);
        }
      },
      v);
}

// B: the bytes of a bin as the variant keeps them (owned or a view).
template <class V, class B>
void readValue(Decoder& d, V& v) {
  // A Str always becomes std::string, even in SQLArg; only a Bin uses B, so for SQLArg a bin
  // becomes a string_view into the body being decoded. On any other type the decoder is failed and
  // v keeps what it held.
  switch (const wire::Type t = d.Type()) {
    case wire::Type::Nil: d.Nil(), v = SQLNull{}; break;
    case wire::Type::Bool: v = d.Bool(); break;
    case wire::Type::Integer: v = d.Int(); break;
    case wire::Type::Float: v = d.Float(); break;
    case wire::Type::Str: v = d.Str(); break;
    case wire::Type::Bin: v = SQLBytesOf<B>{B(d.Bin())}; break;
    default: d.Fail("%s where an SQL value belongs", String(t)); break;
  }
}

template <class V>
bool sameValue(const V& a, const V& b) {
  // Different alternatives are never equal, so integer 1 and float 1.0 differ. Doubles skip
  // operator== because NaN == NaN is false there, which would make a row holding NaN unequal to
  // itself.
  if (a.index() != b.index()) return false;
  if (const double* x = std::get_if<double>(&a)) return internal::SameBits(*x, std::get<double>(b));
  return a == b;
}

template <class V>
bool sameValues(std::span<const V> a, std::span<const V> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++)
    if (!sameValue(a[i], b[i])) return false;
  return true;
}

template <class V>
void appendValues(std::string& dst, std::span<const V> values) {
  // The count is narrowed to 32 bits, so callers must keep lists below 2^32 entries.
  AppendArray(dst, static_cast<std::uint32_t>(values.size()));
  for (const V& v : values) appendValue(dst, v);
}

void appendColumns(std::string& dst, const std::vector<std::string>& columns) {
  AppendArray(dst, static_cast<std::uint32_t>(columns.size()));
  // Each name goes through ToValidUTF8 before it is written as str.
  for (const std::string& c : columns) AppendStr(dst, ToValidUTF8(c));
}

// Reads a list into owned values, as rows need, so the result does not depend on the decoder's
// bytes.
std::vector<SQLValue> sqlValues(Decoder& d) {
  std::vector<SQLValue> out;
  internal::ReadList(d, out, [&](SQLValue& v) { ReadSQLValue(d, v); });
  return out;
}

}  // namespace

void AppendSQLValue(std::string& dst, const SQLValueView& v) { appendValue(dst, v); }
void AppendSQLValue(std::string& dst, const SQLValue& v) { appendValue(dst, v); }
void AppendSQLValue(std::string& dst, const SQLArg& v) { appendValue(dst, v); }
// SQLValue copies a bin into std::string; SQLArg keeps a string_view into the request body, which
// must outlive the argument.
void ReadSQLValue(Decoder& d, SQLValue& v) { readValue<SQLValue, std::string>(d, v); }
void ReadSQLValue(Decoder& d, SQLArg& v) { readValue<SQLArg, std::string_view>(d, v); }
bool SameSQLValues(std::span<const SQLValue> a, std::span<const SQLValue> b) { return sameValues(a, b); }

void SQLDatabase::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  internal::Str(m, 1, Name);
  // An empty Migrations writes no key 2, and the reset in Decode gives back the same empty list.
  if (!Migrations.empty()) {
    m.Key(2);
    AppendArray(m.Buf(), static_cast<std::uint32_t>(Migrations.size()));
    for (const SQLMigration& g : Migrations) {
      Map gm = BeginMap(m.Buf());
      internal::Str(gm, 1, g.Name);
      internal::Str(gm, 2, g.Text);
      gm.End();
    }
  }
  // ReadOnly is written only when true, so an absent key 3 reads as false.
  if (ReadOnly) m.Bool(3, true);
  m.End();
}

quernhold::Error SQLDatabase::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: Name = d.Str(); break;
      case 2:
        // Each migration is its own map; inside it, a key other than 1 or 2 is passed over.
        internal::ReadList(d, Migrations, [&](SQLMigration& g) {
          d.Fields([&](std::uint64_t k) {
            switch (k) {
              case 1: g.Name = d.Str(); break;
              case 2: g.Text = d.Str(); break;
              default: break;
            }
            return true;
          });
        });
        break;
      case 3: ReadOnly = d.Bool(); break;
      default: break;
    }
    return true;
  });
  return d.End();
}

void SQLStatement::appendFields(Map& m, bool withHandle) const {
  // withHandle is false for a batch element, whose database comes from the batch's own key 1.
  if (withHandle) optionalUint(m, 1, Handle);
  internal::Str(m, 2, SQL);
  if (!Args.empty()) {
    m.Key(3);
    appendValues<SQLArg>(m.Buf(), Args);
  }
  if (!Named.empty()) {
    m.Key(4);
    // std::map iterates names in byte order, so the same Named always encodes to the same bytes.
    AppendMap(m.Buf(), static_cast<std::uint32_t>(Named.size()));
    for (const auto& [name, v] : Named) {
      internal::AppendValidStr(m.Buf(), name);
      appendValue(m.Buf(), v);
    }
  }
  if (Write) m.Bool(5, true);
  if (Rows) m.Bool(6, true);
}

void SQLStatement::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  appendFields(m, true);
  m.End();
}

void SQLStatement::decode(Decoder& d) {
  *this = {};
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: Handle = d.Uint(); break;
      case 2: SQL = d.Str(); break;
      case 3: internal::ReadList(d, Args, [&](SQLArg& v) { ReadSQLValue(d, v); }); break;
      case 4:
        d.Names([&](std::string_view name) {
          SQLArg v;
          ReadSQLValue(d, v);
          // A value that failed to decode is not stored. When a name repeats, emplace keeps the
          // first value, so the later duplicate is dropped.
          if (!d.Failed()) Named.emplace(name, std::move(v));
          return true;
        });
        break;
      case 5: Write = d.Bool(); break;
      case 6: Rows = d.Bool(); break;
      default: break;
    }
    return true;
  });
}

// There is no reset here because decode clears the statement itself.
quernhold::Error SQLStatement::Decode(std::string_view body) {
  Decoder d(body);
  decode(d);
  return d.End();
}

bool operator==(const SQLStatement& a, const SQLStatement& b) {
  if (a.Handle != b.Handle || a.SQL != b.SQL || a.Write != b.Write || a.Rows != b.Rows) return false;
  // The map sizes are compared first, so the paired walk below never steps j past the end of b.
  if (!sameValues<SQLArg>(a.Args, b.Args) || a.Named.size() != b.Named.size()) return false;
  for (auto i = a.Named.begin(), j = b.Named.begin(); i != a.Named.end(); ++i, ++j)
    if (i->first != j->first || !sameValue(i->second, j->second)) return false;
  return true;
}

void SQLStatements::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  // Unlike a lone statement, the batch writes its handle unconditionally.
  m.Uint(1, Handle);
  m.Key(2);
  AppendArray(m.Buf(), static_cast<std::uint32_t>(Statements.size()));
  for (const SQLStatement& s : Statements) {
    Map sm = BeginMap(m.Buf());
    // Elements are written without key 1, and Decode zeroes any Handle an element carries anyway.
    s.appendFields(sm, false);
    sm.End();
  }
  if (Read) m.Bool(3, true);
  if (!Jobs.empty()) {
    m.Key(4);
    AppendArray(m.Buf(), static_cast<std::uint32_t>(Jobs.size()));
    for (const JobsBatch& b : Jobs) b.Append(m.Buf());
  }
  m.End();
}

quernhold::Error SQLStatements::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: Handle = d.Uint(); break;
      case 2:
        internal::ReadList(d, Statements, [&](SQLStatement& s) {
          s.decode(d);
          s.Handle = 0;  // the batch's handle names the database
        });
        break;
      case 3: Read = d.Bool(); break;
      // JobsBatch reads itself with decode on the shared Decoder, as statements do.
      case 4: internal::ReadList(d, Jobs, [&](JobsBatch& b) { b.decode(d); }); break;
      default: break;
    }
    return true;
  });
  return d.End();
}

void SQLDone::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  m.Int(1, Changes);
  m.Int(2, LastID);
  m.End();
}

quernhold::Error SQLDone::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: Changes = d.Int(); break;
      case 2: LastID = d.Int(); break;
      default: break;
    }
    return true;
  });
  return d.End();
}

void SQLColumns::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  m.Key(1);
  appendColumns(m.Buf(), Columns);
  m.End();
}

quernhold::Error SQLColumns::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    // Strs reads the whole column list in one step.
    if (n == 1) Columns = d.Strs();
    return true;
  });
  return d.End();
}

// Uses the same layout as SQLRow::Append, so SQLRow::Decode reads either form; this one writes
// values the caller only borrows, without first building SQLValue copies.
void AppendSQLRow(std::string& dst, std::span<const SQLValueView> values) {
  Map m = BeginMap(dst);
  m.Key(1);
  appendValues<SQLValueView>(m.Buf(), values);
  m.End();
}

void SQLRow::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  m.Key(1);
  appendValues<SQLValue>(m.Buf(), Values);
  m.End();
}

quernhold::Error SQLRow::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    if (n == 1) Values = sqlValues(d);
    return true;
  });
  return d.End();
}

bool operator==(const SQLResult& a, const SQLResult& b) {
  // Columns compares as an optional: no columns and an empty column list differ, which separates
  // an exec result from a query that returned no columns.
  if (a.Done != b.Done || a.Columns != b.Columns || a.Rows.size() != b.Rows.size()) return false;
  for (std::size_t i = 0; i < a.Rows.size(); i++)
    if (!SameSQLValues(a.Rows[i], b.Rows[i])) return false;
  return true;
}

void SQLResults::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  m.Key(1);
  AppendArray(m.Buf(), static_cast<std::uint32_t>(Results.size()));
  for (const SQLResult& r : Results) {
    Map rm = BeginMap(m.Buf());
    // A result with Columns writes keys 3 and 4 only, and its Done is dropped; one without Columns
    // writes keys 1 and 2 only, and any Rows are dropped. For example, Columns {"id"} with one row
    // {7} gives key 3 ["id"] and key 4 [[7]].
    if (r.Columns) {
      rm.Key(3);
      appendColumns(rm.Buf(), *r.Columns);
      rm.Key(4);
      AppendArray(rm.Buf(), static_cast<std::uint32_t>(r.Rows.size()));
      for (const std::vector<SQLValue>& row : r.Rows) appendValues<SQLValue>(rm.Buf(), row);
    } else {
      rm.Int(1, r.Done.Changes);
      rm.Int(2, r.Done.LastID);
    }
    rm.End();
  }
  m.End();
}

quernhold::Error SQLResults::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    // Keys other than 1 are passed over before any result is read.
    if (n != 1) return true;
    internal::ReadList(d, Results, [&](SQLResult& r) {
      d.Fields([&](std::uint64_t k) {
        switch (k) {
          case 1: r.Done.Changes = d.Int(); break;
          case 2: r.Done.LastID = d.Int(); break;
          // Setting Columns, even to an empty list, marks the result as a query's, which matches
          // how Append chose the keys.
          case 3: r.Columns = d.Strs(); break;
          case 4: internal::ReadList(d, r.Rows, [&](std::vector<SQLValue>& row) { row = sqlValues(d); }); break;
          default: break;
        }
        return true;
      });
    });
    return true;
  });
  return d.End();
}

}  // namespace quernhold::server::wire
