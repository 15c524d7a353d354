/*
 * Encodes and decodes the metrics engine's messages as maps keyed by small field numbers, with
 * samples and bucket fields carried as columns: bins of raw 8-byte values copied to or from
 * vectors, so n values take 8n bytes. MetricsSeries::decode reads both a lone series and each item
 * of MetricsBatch. MetricsBatchView repeats that field switch but keeps the columns as views into
 * the body, so its checks and failure texts must change in step with decode. Each Decode resets
 * the message, reads the fields through one Decoder and returns its End result, so a failure
 * inside a nested value fails the whole body.
 */
#include "quernhold/server/wire/metrics_messages.h"

#include <bit>
#include <cstring>

#include "quernhold/server/wire/message_codec.h"

namespace quernhold::server::wire {
namespace {

// The memcpy copies below use host byte order; this makes that equal the wire's
// least-significant-first order, so a big-endian build stops at compile time instead of swapping
// bytes.
static_assert(std::endian::native == std::endian::little, "columns are copied as little-endian bytes");

// count is in values, not bytes: three int64s become a 24-byte bin.
void appendColumn(std::string& dst, const void* data, std::size_t count) {
  AppendBin(dst, std::string_view(static_cast<const char*>(data), count * 8));
}

// The payload of a column, or a failure when it holds no whole values.
std::string_view column(Decoder& d) {
  const std::string_view b = d.Bin();
  // A failed read yields an empty view, so readColumn sizes its vector to zero.
  if (d.Failed()) return {};
  // A 12-byte bin fails here since 12 % 8 is 4; a 0-byte bin passes as an empty column.
  if (b.size() % 8 != 0) {
    d.Fail("a column of %d bytes, which holds no whole number of eight-byte values", b.size());
    return {};
  }
  return b;
}

template <class T>
std::vector<T> readColumn(Decoder& d) {
  const std::string_view b = column(d);
  // A 24-byte column gives three values.
  std::vector<T> out(b.size() / 8);  // sized from bytes present in the body
  // The copy is skipped for an empty column, whose data pointer may be null, since memcpy needs
  // valid pointers even for zero bytes.
  if (!b.empty()) std::memcpy(out.data(), b.data(), b.size());
  return out;
}

// Writes the key and the map even when the labels are empty; callers that want the field absent
// then check first.
void labels(Map& m, std::uint64_t n, const NameMap& l) {
  m.Key(n);
  appendNames(m.Buf(), l);
}

void optionalStrs(Map& m, std::uint64_t n, const std::vector<std::string>& list) {
  // An empty list writes no field, and decoding then leaves an empty vector, so the round trip
  // still matches.
  if (list.empty()) return;
  m.Key(n);
  internal::AppendValidStrs(m.Buf(), list);
}

// Room enough for a series: its labels and kind (each str at most 5 bytes
// of header) and its two columns, so that its bytes are written once.
std::size_t seriesRoom(const NameMap& labelMap, std::string_view kind, std::size_t samples) {
  // The 5 is a bin's widest header; kind "gauge" with two samples gives 32 + 5 + 2 * (5 + 16) = 79
  // bytes, plus each label's bytes and 10. Too low a guess only costs a reallocation.
  std::size_t n = 32 + kind.size() + 2 * (5 + 8 * samples);
  for (const auto& [k, v] : labelMap) n += k.size() + v.size() + 10;
  return n;
}

bool sameFloats(std::span<const double> a, std::span<const double> b) {
  // Compares bits rather than using ==, so a NaN equals the same NaN and 0.0 differs from -0.0;
  // the empty check keeps memcmp off a possibly null pointer.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * 8) == 0);
}

}  // namespace

void AppendInts(std::string& dst, std::span<const std::int64_t> values) {
  appendColumn(dst, values.data(), values.size());
}
void AppendFloats(std::string& dst, std::span<const double> values) {
  appendColumn(dst, values.data(), values.size());
}
std::vector<std::int64_t> ReadInts(Decoder& d) { return readColumn<std::int64_t>(d); }
std::vector<double> ReadFloats(Decoder& d) { return readColumn<double>(d); }

void AppendMetricsSeries(std::string& dst, const NameMap& labelMap, std::string_view kind,
                         std::span<const std::int64_t> times, std::span<const double> values) {
  // Reserving first lets the whole series be appended without growing the buffer midway.
  dst.reserve(dst.size() + seriesRoom(labelMap, kind, times.size()));
  Map m = BeginMap(dst);
  labels(m, 1, labelMap);
  internal::OptStr(m, 2, kind);
  m.Key(3);
  AppendInts(m.Buf(), times);
  m.Key(4);
  AppendFloats(m.Buf(), values);
  m.End();
}

// Owned series and the engine's arrays go through one writer, so both produce the same bytes.
void MetricsSeries::Append(std::string& dst) const { AppendMetricsSeries(dst, Labels, Kind, Times, Values); }

void MetricsSeries::decode(Decoder& d) {
  *this = {};
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: Labels = d.nameMap(); break;
      case 2: Kind = d.Str(); break;
      case 3: Times = ReadInts(d); break;
      case 4: Values = ReadFloats(d); break;
      default: break;
    }
    return true;
  });
  // Lengths are checked after all fields, since the columns may come in either order; a missing
  // column counts as 0, so two times and no values fail with "2 times for 0 values".
  if (!d.Failed() && Times.size() != Values.size()) d.Fail("%d times for %d values", Times.size(), Values.size());
}

// A lone series body is read with the same rules as one inside a batch.
quernhold::Error MetricsSeries::Decode(std::string_view body) {
  Decoder d(body);
  decode(d);
  return d.End();
}

bool operator==(const MetricsSeries& a, const MetricsSeries& b) {
  // Times compare by value, Values by bits, so a decoded NaN still equals what was written.
  return a.Labels == b.Labels && a.Kind == b.Kind && a.Times == b.Times && sameFloats(a.Values, b.Values);
}

void MetricsBatch::Append(std::string& dst) const {
  // 16 covers the outer map and the array header; each series adds its own room.
  std::size_t room = 16;
  for (const MetricsSeries& s : Series) room += seriesRoom(s.Labels, s.Kind, s.Times.size());
  dst.reserve(dst.size() + room);
  Map m = BeginMap(dst);
  // An empty batch writes an empty map, which decodes back to an empty Series.
  if (!Series.empty()) {
    m.Key(1);
    AppendArray(m.Buf(), static_cast<std::uint32_t>(Series.size()));
    for (const MetricsSeries& s : Series) s.Append(m.Buf());
  }
  m.End();
}

quernhold::Error MetricsBatch::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    // Each item goes through MetricsSeries::decode, so a length mismatch in any series fails the
    // batch.
    if (n == 1) internal::ReadList(d, Series, [&](MetricsSeries& s) { s.decode(d); });
    return true;
  });
  return d.End();
}

quernhold::Error MetricsBatchView::Decode(std::string_view body) {
  Series.clear();
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    // Fields other than 1 are passed over, as in MetricsBatch::Decode.
    if (n != 1) return true;
    internal::ReadList(d, Series, [&](MetricsSeriesView& s) {
      // Resetting each item keeps columns of an earlier body from surviving when a field is
      // absent.
      s = {};
      d.Fields([&](std::uint64_t k) {
        switch (k) {
          case 1: s.Labels = d.nameMap(); break;
          case 2: s.Kind = d.Str(); break;
          // Keeps the bin as a view into the body, after the same whole-values check ReadInts and
          // ReadFloats apply.
          case 3: s.Times = column(d); break;
          case 4: s.Values = column(d); break;
          default: break;
        }
        return true;
      });
      // Compares byte lengths but reports value counts, so 16 and 24 bytes give "2 times for 3
      // values", the text MetricsSeries::decode gives.
      if (!d.Failed() && s.Times.size() != s.Values.size())
        d.Fail("%d times for %d values", s.Times.size() / 8, s.Values.size() / 8);
    });
    return true;
  });
  return d.End();
}

void MetricsRange::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  // Unlike a series, a range omits labels when there are none.
  if (!Labels.empty()) labels(m, 1, Labels);
  optionalInt(m, 2, From);
  optionalInt(m, 3, To);
  optionalUint(m, 4, Limits.Series);
  optionalUint(m, 5, Limits.Blocks);
  optionalUint(m, 6, Limits.PayloadBytes);
  optionalUint(m, 7, Limits.DecodedSamples);
  optionalUint(m, 8, Limits.OutputSamples);
  internal::Duration(m, 9, Width.count());
  internal::OptStr(m, 10, Op);
  if (!Where.empty()) {
    m.Key(11);
    AppendArray(m.Buf(), static_cast<std::uint32_t>(Where.size()));
    for (const MetricsCondition& c : Where) {
      Map cm = BeginMap(m.Buf());
      internal::OptStr(cm, 1, c.Label);
      internal::OptStr(cm, 2, c.Kind);
      optionalStrs(cm, 3, c.Values);
      cm.End();
    }
  }
  // A present but empty By is still written, as an empty array, and decoding assigns it whenever
  // field 12 appears, so presence survives the round trip.
  if (By) {
    m.Key(12);
    internal::AppendValidStrs(m.Buf(), *By);
  }
  if (Without) {
    m.Key(13);
    internal::AppendValidStrs(m.Buf(), *Without);
  }
  m.End();
}

quernhold::Error MetricsRange::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: Labels = d.nameMap(); break;
      case 2: From = d.Int(); break;
      case 3: To = d.Int(); break;
      case 4: Limits.Series = d.Uint(); break;
      case 5: Limits.Blocks = d.Uint(); break;
      case 6: Limits.PayloadBytes = d.Uint(); break;
      case 7: Limits.DecodedSamples = d.Uint(); break;
      case 8: Limits.OutputSamples = d.Uint(); break;
      case 9: Width = d.Duration(); break;
      case 10: Op = d.Str(); break;
      case 11:
        internal::ReadList(d, Where, [&](MetricsCondition& c) {
          d.Fields([&](std::uint64_t k) {
            switch (k) {
              case 1: c.Label = d.Str(); break;
              case 2: c.Kind = d.Str(); break;
              case 3: c.Values = d.Strs(); break;
              default: break;
            }
            return true;
          });
        });
        break;
      case 12: By = d.Strs(); break;
      case 13: Without = d.Strs(); break;
      default: break;
    }
    return true;
  });
  return d.End();
}

bool operator==(const MetricsBucket& a, const MetricsBucket& b) {
  // Value compares by bits so a NaN bucket equals itself after a round trip.
  return a.From == b.From && a.To == b.To && a.Count == b.Count && a.Resets == b.Resets &&
         internal::SameBits(a.Value, b.Value) && a.Overflow == b.Overflow && a.Partial == b.Partial;
}

void MetricsBuckets::Append(std::string& dst) const {
  const std::size_t n = Buckets.size();
  // Transposes the buckets into one vector per field so each field goes out as a column.
  std::vector<std::int64_t> from(n), to(n), count(n), resets(n);
  std::vector<double> value(n);
  std::string flags(n, '\0');
  for (std::size_t i = 0; i < n; i++) {
    const MetricsBucket& b = Buckets[i];
    from[i] = b.From, to[i] = b.To, count[i] = b.Count, resets[i] = b.Resets, value[i] = b.Value;
    // Overflow is bit 0 and Partial bit 1: a bucket with both has flags byte 3.
    flags[i] = static_cast<char>((b.Overflow ? 1 : 0) | (b.Partial ? 2 : 0));
  }
  Map m = BeginMap(dst);
  labels(m, 1, Labels);
  internal::OptStr(m, 2, Kind);
  m.Key(3);
  AppendInts(m.Buf(), from);
  m.Key(4);
  AppendInts(m.Buf(), to);
  m.Key(5);
  AppendInts(m.Buf(), count);
  m.Key(6);
  AppendInts(m.Buf(), resets);
  m.Key(7);
  AppendFloats(m.Buf(), value);
  // Flags are one byte per bucket, not an 8-byte column.
  m.Bin(8, flags);
  m.End();
}

quernhold::Error MetricsBuckets::Decode(std::string_view body) {
  *this = {};
  std::vector<std::int64_t> from, to, count, resets;
  std::vector<double> value;
  std::string_view flags;
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: Labels = d.nameMap(); break;
      case 2: Kind = d.Str(); break;
      case 3: from = ReadInts(d); break;
      case 4: to = ReadInts(d); break;
      case 5: count = ReadInts(d); break;
      case 6: resets = ReadInts(d); break;
      case 7: value = ReadFloats(d); break;
      case 8: flags = d.Bin(); break;
      default: break;
    }
    return true;
  });
  // Buckets are built only after every field is read, since columns may come in any order.
  if (!d.Failed()) {
    const std::size_t n = value.size();
    // Counts are values for the columns and bytes for flags: three buckets need five 24-byte
    // columns and a 3-byte flags bin. An absent column counts as 0, so zero buckets need every
    // column empty or absent.
    if (from.size() != n || to.size() != n || count.size() != n || resets.size() != n || flags.size() != n) {
      d.Fail("columns of buckets of different lengths");
    } else {
      Buckets.reserve(n);  // n is bounded by the columns' bytes in the body
      for (std::size_t i = 0; i < n; i++) {
        const auto f = static_cast<unsigned char>(flags[i]);
        // Bits other than 0 and 1 are dropped, so a flags byte of 0xfc reads as neither and is
        // written back as 0.
        Buckets.push_back({from[i], to[i], count[i], resets[i], value[i], (f & 1) != 0, (f & 2) != 0});
      }
    }
  }
  return d.End();
}

void MetricsLabels::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  if (!Labels.empty()) labels(m, 1, Labels);
  m.End();
}

quernhold::Error MetricsLabels::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    if (n == 1) Labels = d.nameMap();
    return true;
  });
  return d.End();
}

void MetricsDropped::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  // Found is written only when true, so a false drop with no unreadable groups is an empty map.
  if (Found) m.Bool(1, true);
  optionalUint(m, 2, UnreadableGroups);
  m.End();
}

quernhold::Error MetricsDropped::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: Found = d.Bool(); break;
      case 2: UnreadableGroups = d.Uint(); break;
      default: break;
    }
    return true;
  });
  return d.End();
}

void MetricsPlan::Append(std::string& dst) const {
  Map m = BeginMap(dst);
  optionalUint(m, 1, Series);
  optionalUint(m, 2, Blocks);
  optionalUint(m, 3, Summarized);
  optionalUint(m, 4, Bytes);
  optionalUint(m, 5, Decoded);
  optionalUint(m, 6, Limits.Series);
  optionalUint(m, 7, Limits.Blocks);
  optionalUint(m, 8, Limits.PayloadBytes);
  optionalUint(m, 9, Limits.DecodedSamples);
  optionalUint(m, 10, Limits.OutputSamples);
  if (Stops) {
    m.Key(11);
    Stops->Append(m.Buf());
  }
  m.End();
}

quernhold::Error MetricsPlan::Decode(std::string_view body) {
  *this = {};
  Decoder d(body);
  d.Fields([&](std::uint64_t n) {
    switch (n) {
      case 1: Series = d.Uint(); break;
      case 2: Blocks = d.Uint(); break;
      case 3: Summarized = d.Uint(); break;
      case 4: Bytes = d.Uint(); break;
      case 5: Decoded = d.Uint(); break;
      case 6: Limits.Series = d.Uint(); break;
      case 7: Limits.Blocks = d.Uint(); break;
      case 8: Limits.PayloadBytes = d.Uint(); break;
      case 9: Limits.DecodedSamples = d.Uint(); break;
      case 10: Limits.OutputSamples = d.Uint(); break;
      // Emplacing on field 11 keeps Stops present even when the nested Error has empty texts.
      case 11: Stops.emplace().decode(d); break;
      default: break;
    }
    return true;
  });
  return d.End();
}

}  // namespace quernhold::server::wire
