/*
 * Turns text written in pieces into records of one stream. Write gathers bytes into the current
 * line and feeds each finished line to the pending record, which either joins it or is handed over
 * so a new record can start with it. Handing over builds a Record, reading JSON or logfmt fields
 * when the text allows, and enqueues it on the sink. One mutex per writer covers Write and the
 * flush callbacks. LinesOn must create the state in a shared pointer before Open registers it,
 * because registration uses shared_from_this.
 */
#include "quernhold/records/lines.h"

#include <mutex>
#include <optional>
#include <string>

#include "quernhold/base/format.h"
#include "quernhold/records/field_list.h"
#include "quernhold/records/line_level.h"
#include "quernhold/records/line_registry.h"
#include "quernhold/records/sink.h"
#include "quernhold/store_errors.h"

namespace quernhold::records {
namespace {

const Error& ErrLinesClosed() {
  // Built once: a lines error that wraps ErrStoreClosed.
  static const Error err = Sentinel(Errorf("records: lines: %w", ErrStoreClosed));
  return err;
}

// The most a record may weigh, checked with Weight in HandOverPending; at most kMaxLines lines
// join one record.
constexpr std::int64_t kRecordWeight = 262144;
constexpr int kMaxLines = 1000;

// Brackets of a record that began as a JSON document, followed until they
// close.
struct Brackets {
  bool json = false;
  std::int64_t depth = 0;
  bool in_string = false;
  bool escape = false;

  // Counts open brackets outside JSON strings, following escapes; once a line leaves the depth at
  // zero or below, tracking stops for the rest of the record.
  void Scan(std::string_view line) {
    if (!json) return;
    for (char c : line) {
      if (escape) {
        escape = false;
      } else if (in_string) {
        if (c == '\\') escape = true;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        depth++;
      } else if (c == '}' || c == ']') {
        depth--;
      }
    }
    if (depth <= 0) {
      in_string = false;
      escape = false;
      json = false;
    }
  }
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

struct Pending {
  std::string text;
  Time at;
  int lines = 0;
  std::size_t room = 0;
  Brackets open;
  bool waited = false;

  void Add(std::string_view line) {
    if (lines > 0) text += '\n';
    text += line;
    lines++;
    // A new line clears the wait, so an idle record needs another whole flush before it is handed
    // over.
    waited = false;
    // Only a first line that starts with '{', or is "[" once blanks are trimmed, turns on bracket
    // tracking.
    if (lines == 1 && (line.starts_with('{') || Trim(line) == "[")) open.json = true;
    open.Scan(line);
  }

  bool Joins(std::string_view line) const {
    // The line must fit together with its line feed; for a record of 10 bytes and room 20, a line
    // of 10 bytes does not join.
    if (lines >= kMaxLines || room < text.size() + 1 + line.size()) return false;
    if (open.depth > 0) return true;
    if (line.starts_with(' ') || line.starts_with('\t')) return true;
    return Continues(line);
  }
};

}  // namespace

class LineState final : public detail::HandOver, public std::enable_shared_from_this<LineState> {
 public:
  LineState(std::shared_ptr<const RecordSink> sink, std::string_view stream)
      : sink_(std::move(sink)), stream_(stream) {
    // The text may use the record weight less 35 and the stream name's length, and never less than
    // 0.
    const std::int64_t room = kRecordWeight - 35 - static_cast<std::int64_t>(stream.size());
    room_ = room > 0 ? static_cast<std::size_t>(room) : 0;
  }

  void Open() {
    // Registration fails once the store is closing; the writer then starts closed and Write
    // returns the closed error.
    if (!sink_->Register(shared_from_this())) {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
  }

  Error Write(std::string_view p) {
    std::lock_guard lock(mu_);
    if (closed_) return ErrLinesClosed();
    for (;;) {
      const std::size_t nl = p.find('\n');
      if (nl == std::string_view::npos) {
        // Bytes after the last line feed stay in partial_ until a later write completes the line.
        if (!p.empty()) AppendLine(p);
        break;
      }
      AppendLine(p.substr(0, nl));
      // A line that outgrew the room is dropped whole up to its line feed, and the writer goes on
      // with the next line.
      if (!discarding_) Feed(partial_);
      partial_.clear();
      discarding_ = false;
      p.remove_prefix(nl + 1);
    }
    return {};
  }

  void HandOverIdle() override {
    std::lock_guard lock(mu_);
    if (!pending_) return;
    // The first flush only marks the record; the second hands it over unless a line came in
    // between.
    if (pending_->waited) {
      HandOverPending();
    } else {
      pending_->waited = true;
    }
  }

  void HandOverAll() override {
    std::lock_guard lock(mu_);
    // Repeat calls, such as Close followed by the destructor, do nothing.
    if (closed_) return;
    // An unfinished last line is handed over as a line of its own.
    if (!partial_.empty() && !discarding_) Feed(partial_);
    partial_.clear();
    discarding_ = false;
    HandOverPending();
    closed_ = true;
    sink_->Unregister(this);
  }

 private:
  void AppendLine(std::string_view piece) {
    if (discarding_) return;
    if (partial_.size() + piece.size() > room_) {
      // Swapping with an empty string frees the memory the long line held.
      std::string().swap(partial_);
      discarding_ = true;
      // The pending record goes first so records keep their order around the dropped line.
      HandOverPending();
      sink_->CountDiscardedLine();
      return;
    }
    partial_ += piece;
  }

  void Feed(std::string_view line) {
    if (pending_ && pending_->Joins(line)) {
      pending_->Add(line);
      return;
    }
    HandOverPending();
    pending_.emplace();
    // A record takes the time of its first line.
    pending_->at = sink_->Now();
    pending_->room = room_;
    pending_->Add(line);
  }

  void HandOverPending() {
    if (!pending_) return;
    const std::string& t = pending_->text;
    Record r;
    r.At = pending_->at;
    r.Stream = stream_;
    r.Name = "log";
    FieldBuilder fields;
    std::vector<Field> views;
    bool read = false;
    if (ExactFields(t, fields)) {
      r.Name = "json";
      read = true;
    } else if (LogfmtFields(t, fields)) {
      r.Name = "logfmt";
      read = true;
    }
    if (read) {
      fields.Views(views);
      r.Attrs = views;
      // A record read into fields is heavier than its text; past a record's
      // weight it stays text.
      if (Weight(r) > kRecordWeight) read = false;
    }
    if (!read) {
      r.Name = "log";
      r.Attrs = {};
      r.Body = t;
    }
    // The level is read from the fields only when the record carries them.
    r.Level = LevelOf(t, read ? &fields : nullptr);
    sink_->Enqueue(r);
    pending_.reset();
  }

  const std::shared_ptr<const RecordSink> sink_;
  const std::string stream_;
  std::size_t room_ = 0;
  std::mutex mu_;
  std::string partial_;
  bool discarding_ = false;
  std::optional<Pending> pending_;
  bool closed_ = false;

  friend class LineWriter;
};

LineWriter::~LineWriter() { (void)Close(); }

Error LineWriter::Write(std::string_view p) { return s_->Write(p); }

// Always returns no error, even when the writer was already closed.
Error LineWriter::Close() {
  s_->HandOverAll();
  return {};
}

std::unique_ptr<LineWriter> LinesOn(std::shared_ptr<const RecordSink> sink, std::string_view stream) {
  auto s = std::make_shared<LineState>(std::move(sink), stream);
  s->Open();
  return std::make_unique<LineWriter>(std::move(s));
}

std::unique_ptr<LineWriter> Lines(Store& store, std::string_view stream) { return LinesOn(SinkOf(store), stream); }

}  // namespace quernhold::records
