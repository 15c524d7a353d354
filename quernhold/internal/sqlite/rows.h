// The cursor of one query and the scanning of its columns into C++ values.
//
//   auto rows = reader.QueryContext(ctx, "select a, b from t");
//   while (rows->Next()) { rows->Scan(a, b); }
//   Error err = rows->Err(); rows->Close();
//
// Destinations: any integer type, double, float, bool, std::string (a copy of
// a text or a blob), RawBytes (SQLite's own bytes, until the cursor moves),
// Value (the any-value holder) and std::optional of these (empty for NULL).
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "quernhold/base/context.h"
#include "quernhold/base/errors.h"
#include "quernhold/base/format.h"
#include "quernhold/internal/sqlite/conn.h"
#include "quernhold/internal/sqlite/value.h"

namespace quernhold::internal::sqlite {

class Stmt;

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

bool ColumnIsNull(sqlite3_stmt* st, int i) noexcept;
Error ScanOne(sqlite3_stmt* st, int i, std::int64_t& dest);
Error ScanOne(sqlite3_stmt* st, int i, double& dest);
Error ScanOne(sqlite3_stmt* st, int i, bool& dest);
Error ScanOne(sqlite3_stmt* st, int i, std::string& dest);
Error ScanOne(sqlite3_stmt* st, int i, RawBytes& dest);
Error ScanOne(sqlite3_stmt* st, int i, Value& dest);
Error OutOfRange(std::int64_t v, std::string_view type);

template <class T>
Error ScanDest(sqlite3_stmt* st, int i, T& dest) {
  if constexpr (IsOptional<T>::value) {
    if (ColumnIsNull(st, i)) {
      dest.reset();
      return {};
    }
    typename T::value_type v{};
    Error err = ScanDest(st, i, v);
    if (!err) dest = std::move(v);
    return err;
  } else if constexpr (std::same_as<T, bool> || std::same_as<T, std::int64_t>) {
    return ScanOne(st, i, dest);
  } else if constexpr (std::integral<T>) {
    std::int64_t v = 0;
    if (Error err = ScanOne(st, i, v)) return err;
    if constexpr (std::is_signed_v<T>) {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return OutOfRange(v, GoSizedIntName<T>());
    } else {
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return OutOfRange(v, GoSizedIntName<T>());
    }
    dest = static_cast<T>(v);
    return {};
  } else if constexpr (std::same_as<T, float>) {
    double v = 0;
    if (Error err = ScanOne(st, i, v)) return err;
    dest = static_cast<float>(v);
    return {};
  } else {
    return ScanOne(st, i, dest);
  }
}

}  // namespace detail

class Rows {
 public:
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  // Advances to the next row under the query's context: false at the end or
  // on a failure (then Err says which).
  bool Next();
  // The failure that stopped Next, if any.
  Error Err() const { return err_; }

  // Scans the current row's columns, in order, into the destinations; their
  // number must be the number of columns.
  template <class... D>
  Error Scan(D&... dests) {
    if (Error err = CheckScan(sizeof...(D))) return err;
    int i = 0;
    Error err;
    ((err ? void() : void(err = Wrap(i, detail::ScanDest(raw(), i, dests))), ++i), ...);
    return err;
  }

  // Scans every column of the current row, whatever their number, into
  // values (a result whose columns are not known ahead).
  Error ScanValues(std::vector<Value>& dests);
  // The column names, read once.
  const std::vector<std::string>& Columns();

  // Resets the statement and clears its bindings (finalizing it when the
  // cursor owns it). Later calls do nothing.
  Error Close();

 private:
  friend class Stmt;
  Rows(Context ctx, Stmt* stmt, std::unique_ptr<Stmt> owned) noexcept;
  sqlite3_stmt* raw() const noexcept;
  Error CheckScan(std::size_t n);
  Error Wrap(int column, Error err);

  Context ctx_;
  Stmt* stmt_ = nullptr;
  std::unique_ptr<Stmt> owned_;
  Error err_;
  bool on_row_ = false;
  bool closed_ = false;
  std::vector<std::string> columns_;
};

}  // namespace quernhold::internal::sqlite
