// Line writers: text written in pieces of any size becomes records of one
// stream. Lines are cut at line feeds; lines that continue a record (stack
// traces, tracebacks, indented lines, a JSON document spread over lines)
// join it; a record that is exactly a compact JSON object or a logfmt line
// is read into attributes (named "json" or "logfmt"), any other is a "log"
// record with the text as its body; its level is found in its fields or its
// text. Records go to the store's record queue: a record that has seen no
// new line for one whole flush period is handed over by the next flush, and
// Close or the store's closing hands over everything.
//
//   auto w = records::Lines(store, "worker");
//   w->Write("ERROR boom\n\tat Foo.bar\n");
//   w->Close();
//
// A line longer than a record may hold is thrown away (and counted as an
// invalid drop); the writer goes on with the next line.
#pragma once

#include <memory>
#include <string_view>

#include "quernhold/base/errors.h"
#include "quernhold/base/io.h"

namespace quernhold::records {

class Store;
class RecordSink;
class LineState;

class LineWriter final : public Writer {
 public:
  explicit LineWriter(std::shared_ptr<LineState> s) noexcept : s_(std::move(s)) {}
  // Closes the writer.
  ~LineWriter() override;
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Takes every byte, or none once the writer is closed (by Close or by the
  // store's closing): "records: lines: store is closed".
  Error Write(std::string_view p) override;
  // Hands over the unfinished line and the pending record, and closes the
  // writer; again, nothing.
  Error Close();

 private:
  std::shared_ptr<LineState> s_;
};

// A line writer of the stream on an open store. The name is not checked
// here: records of a bad stream are dropped by the queue. While the store
// closes, the writer is closed from the start.
std::unique_ptr<LineWriter> Lines(Store& store, std::string_view stream);

// The same on any sink (package use).
std::unique_ptr<LineWriter> LinesOn(std::shared_ptr<const RecordSink> sink, std::string_view stream);

}  // namespace quernhold::records
