// Fuzzes the engines' message readers: the first byte picks the message kind,
// the rest is its body. Any body decodes or fails cleanly; one that decodes
// (unknown fields aside) writes bytes that decode equal and write the same.
// The in-place readers of records take and refuse what the owning ones do,
// with the same text, and write the same bytes; so does the in-place reader
// of metrics ingests, whose columns hold the same bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/server/wire/message_kinds.h"
#include "quernhold/server/wire/message_errors.h"
#include "quernhold/server/wire/metrics_messages.h"
#include "quernhold/server/wire/records_messages.h"

namespace wire = quernhold::server::wire;

namespace {

bool SameOutcome(const quernhold::Error& a, const quernhold::Error& b) {
  return static_cast<bool>(a) == static_cast<bool>(b) && (!a || a.Text() == b.Text());
}

void CheckRecordViews(std::string_view body) {
  wire::RecordsBatch owned;
  wire::RecordsBatchView views;
  const quernhold::Error a = owned.Decode(body);
  if (!SameOutcome(a, views.Decode(body))) std::abort();
  if (!a) {
    if (views.Records.size() != owned.Records.size()) std::abort();
    for (std::size_t i = 0; i < owned.Records.size(); i++) {
      std::string x, y;
      owned.Records[i].Append(x);
      views.Records[i].Append(y);
      if (x != y) std::abort();
    }
  }
  wire::Record one;
  wire::RecordView view;
  std::vector<wire::RecordFieldView> fields;
  const quernhold::Error c = one.Decode(body);
  if (!SameOutcome(c, view.Decode(body, fields))) std::abort();
  if (!c) {
    std::string x, y;
    one.Append(x);
    view.Append(y);
    if (x != y) std::abort();
  }
}

void CheckMetricsViews(std::string_view body) {
  wire::MetricsBatch owned;
  wire::MetricsBatchView views;
  const quernhold::Error a = owned.Decode(body);
  if (!SameOutcome(a, views.Decode(body))) std::abort();
  if (a) return;
  if (views.Series.size() != owned.Series.size()) std::abort();
  for (std::size_t i = 0; i < owned.Series.size(); i++) {
    const wire::MetricsSeries& s = owned.Series[i];
    const wire::MetricsSeriesView& v = views.Series[i];
    if (v.Labels != s.Labels || v.Kind != s.Kind || v.size() != s.Times.size()) std::abort();
    if (!s.Times.empty() && (std::memcmp(v.Times.data(), s.Times.data(), v.Times.size()) != 0 ||
                             std::memcmp(v.Values.data(), s.Values.data(), v.Values.size()) != 0))
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  wire::testing::WithKind(data[0] % wire::testing::kMessageKinds, [&]<class M>() {
    M m;
    if (wire::SkipUnknown(m.Decode(body))) return;
    std::string again;
    m.Append(again);
    M back;
    if (back.Decode(again)) std::abort();
    std::string third;
    back.Append(third);
    if (third != again) std::abort();
    M once_more;
    if (once_more.Decode(third) || !(once_more == back)) std::abort();
  });
  CheckRecordViews(body);
  CheckMetricsViews(body);
  return 0;
}
