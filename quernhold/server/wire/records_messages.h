// The records engine's messages: append a batch, read by a query, follow the
// sealed records, a stream's raw lines, the damage notes and their drop.
// Free text travels as text: a str when it is UTF-8, else a bin, so it comes
// back byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/base/errors.h"

namespace quernhold::server::wire {

class Decoder;

// One field of a record: key and JSON value, both texts.
struct RecordField {
  std::string Key;
  std::string Value;
  friend bool operator==(const RecordField&, const RecordField&) = default;
};

// One log record. Equal records encode to the same bytes.
struct Record {
  std::int64_t At = 0;                  // 1, always: ns since the epoch
  std::string Stream;                   // 2, always
  std::string Name;                     // 3, always
  std::optional<std::int64_t> Level;    // 4
  std::optional<std::string> Body;      // 5: present, even empty
  std::optional<std::string> TraceID;   // 6: 16 bytes
  std::optional<std::string> SpanID;    // 7: 8 bytes
  std::vector<RecordField> Context;     // 8
  std::vector<RecordField> Attrs;       // 9

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  void decode(Decoder& d);
  friend bool operator==(const Record&, const Record&) = default;
};

// A record as views, for the paths that carry many records: encoded from the
// sender's own data without copying it, or decoded in place from a body,
// every text a view of the body (which must outlive the views). Its bytes
// are Record's for the same values.
struct RecordFieldView {
  std::string_view Key;
  std::string_view Value;
  friend bool operator==(const RecordFieldView&, const RecordFieldView&) = default;
};

struct RecordView {
  std::int64_t At = 0;
  std::string_view Stream;
  std::string_view Name;
  std::optional<std::int64_t> Level;
  std::optional<std::string_view> Body;
  std::optional<std::string_view> TraceID;
  std::optional<std::string_view> SpanID;
  std::span<const RecordFieldView> Context;
  std::span<const RecordFieldView> Attrs;

  void Append(std::string& dst) const;
  // Decodes one record's body; its fields go into `fields` (cleared first),
  // which the views of Context and Attrs point into until it changes again.
  quernhold::Error Decode(std::string_view body, std::vector<RecordFieldView>& fields);
};

// The append request decoded in place: the records' views and, in one list,
// the fields they point into. The body must outlive both.
struct RecordsBatchView {
  std::vector<RecordView> Records;
  std::vector<RecordFieldView> Fields;

  quernhold::Error Decode(std::string_view body);
};

// The append request.
struct RecordsBatch {
  std::vector<Record> Records;  // 1

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const RecordsBatch&, const RecordsBatch&) = default;
};

// The work a read may do; 0 for the store's own bound.
struct RecordsBudget {
  std::uint64_t Blocks = 0;   // 11
  std::uint64_t Bytes = 0;    // 12
  std::uint64_t Decoded = 0;  // 13
  friend bool operator==(const RecordsBudget&, const RecordsBudget&) = default;
};

// The read request.
struct RecordsQuery {
  std::int64_t From = 0;                 // 1
  std::int64_t To = 0;                   // 2: exclusive
  std::vector<std::string> Streams;      // 3
  std::vector<std::string> Names;        // 4
  std::optional<std::int64_t> MinLevel;  // 5
  std::optional<std::string> TraceID;    // 6
  std::vector<RecordField> Attrs;        // 7
  std::vector<RecordField> Context;      // 8
  bool Newest = false;                   // 9
  std::uint64_t Limit = 0;               // 10
  RecordsBudget Budget;                  // 11 to 13
  std::string Search;                    // 14

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const RecordsQuery&, const RecordsQuery&) = default;
};

// The trailer of a read: the bounds of the query that continues.
struct RecordsPage {
  bool More = false;      // 1
  std::int64_t From = 0;  // 2
  std::int64_t To = 0;    // 3

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const RecordsPage&, const RecordsPage&) = default;
};

// The follow request, and the trailer of a follow.
struct RecordsCursor {
  std::int64_t Segment = 0;   // 1
  std::int64_t Row = 0;       // 2
  std::uint64_t Limit = 0;    // 3
  std::uint64_t Expired = 0;  // 4

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const RecordsCursor&, const RecordsCursor&) = default;
};

// The lines request.
struct RecordsStream {
  std::string Stream;  // 1: text

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const RecordsStream&, const RecordsStream&) = default;
};

// One damage note: the drop request, an element of RecordsDamages.
struct RecordsDamage {
  std::string Stream;         // 1, always: text
  std::int64_t Segment = 0;   // 2
  std::int64_t HeadRow = 0;   // 3
  std::int64_t From = 0;      // 4
  std::int64_t To = 0;        // 5
  std::string Reason;         // 6

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  void decode(Decoder& d);
  friend bool operator==(const RecordsDamage&, const RecordsDamage&) = default;
};

// The answer of the damage list.
struct RecordsDamages {
  std::vector<RecordsDamage> Damages;  // 1, always

  void Append(std::string& dst) const;
  quernhold::Error Decode(std::string_view body);
  friend bool operator==(const RecordsDamages&, const RecordsDamages&) = default;
};

}  // namespace quernhold::server::wire
