// Generated records for the package's tests, fuzz targets and benchmark:
// owned storage with Record views over it.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/records/format.h"

namespace quernhold::records::testing {

// Owns generated texts and field lists in deques, so the views and spans handed to a Record stay
// valid as more is added: a deque's push_back never moves the elements already in it. Text and
// Fields copy into that storage, and Add starts a record whose name lives there. records is a
// plain vector, so the Record& that Add returns holds only until the next Add.
class OwnedRecords {
 public:
  std::string_view Text(std::string s) {
    texts_.push_back(std::move(s));
    return texts_.back();
  }
  std::span<const Field> Fields(std::vector<std::pair<std::string, std::string>> kv) {
    fields_.emplace_back();
    for (auto& [k, v] : kv) fields_.back().push_back({Text(std::move(k)), Text(std::move(v))});
    return fields_.back();
  }
  Record& Add(std::int64_t nanos, std::string name) {
    records.emplace_back();
    records.back().At = TimeOf(nanos);
    records.back().Name = Text(std::move(name));
    return records.back();
  }
  std::vector<Record> records;

 private:
  std::deque<std::string> texts_;
  std::deque<std::vector<Field>> fields_;
};

// Two records are the same when every member agrees, the field lists element by element and of
// equal length, so order counts.
inline bool SameRecord(const Record& a, const Record& b) {
  auto fields_eq = [](std::span<const Field> x, std::span<const Field> y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  };
  return a.At == b.At && a.Stream == b.Stream && a.Name == b.Name && a.Level == b.Level && a.Body == b.Body &&
         a.TraceID == b.TraceID && a.SpanID == b.SpanID && fields_eq(a.Context, b.Context) &&
         fields_eq(a.Attrs, b.Attrs);
}

}  // namespace quernhold::records::testing
