// Fuzzes what reads outside text: a line writer fed the input in pieces
// (cutting, joining, JSON and logfmt fields, level detection), the pretty
// console form of the text (which must carry no control sequence but
// colour), and the redactor's rewriting of a JSON text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quernhold/json/json.h"
#include "quernhold/records/console.h"
#include "quernhold/records/line_level.h"
#include "quernhold/records/lines.h"
#include "quernhold/records/redact.h"
#include "quernhold/records/sink.h"

namespace {

using namespace quernhold;
using namespace quernhold::records;

// Checks every record a line writer hands over.
class CheckingSink final : public RecordSink {
 public:
  Time Now() const override { return Time::UnixMilli(1'800'000'000'000); }
  void Enqueue(const Record& r) const override {
    if (r.Name != "log" && r.Name != "json" && r.Name != "logfmt") std::abort();
    if (r.Name == "log" && !r.Body) std::abort();
    if (r.Name != "log" && (r.Body || r.Attrs.empty())) std::abort();
    for (const Field& f : r.Attrs)
      if (!json::Valid(f.Value)) std::abort();
    if (Weight(r) > 262144) std::abort();
  }
};

// Every ESC of the text starts a colour sequence (the printer's own).
void CheckShown(std::string_view s) {
  for (std::size_t i = s.find('\x1b'); i != std::string_view::npos; i = s.find('\x1b', i + 1)) {
    std::size_t j = i + 1;
    if (j >= s.size() || s[j] != '[') std::abort();
    for (j++; j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';' || s[j] == ':'); j++) {
    }
    if (j >= s.size() || s[j] != 'm') std::abort();
  }
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != 0x1b) || c == 0x7f) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Pieces cut where the input holds a 0x00 byte, so that lines cross writes.
  auto sink = std::make_shared<CheckingSink>();
  auto w = LinesOn(sink, "fuzz");
  for (std::string_view rest = in;;) {
    const std::size_t cut = rest.find('\0');
    if (w->Write(rest.substr(0, cut))) std::abort();
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  (void)w->Close();

  (void)LevelOf(in, nullptr);
  FieldBuilder fields;
  if (ExactFields(in, fields) || LogfmtFields(in, fields)) (void)LevelOf(in, &fields);

  const Field attrs[] = {{in, in}, {"k", in}};
  Record r;
  r.Stream = in;
  r.Name = in;
  r.Body = in;
  r.Level = static_cast<std::int64_t>(size) - 8;
  r.Attrs = attrs;
  Look look;
  look.zone = Zone::UTC();
  look.color = size % 2 == 0;
  std::string line;
  AppendPretty(line, r, look);
  CheckShown(line);
  // The record's own escapes are shown, never sent: without colour, no ESC.
  if (!look.color && line.find('\x1b') != std::string::npos) std::abort();

  static const std::string keys[] = {"address", "token"};
  static const auto redact = Redactor::New(keys);
  if (auto out = redact->JSON(in); out && !json::Valid(*out) && json::Valid(in)) std::abort();
  return 0;
}
