// The mcp command: the store's tools for an AI agent, as a Model Context
// Protocol tool server. JSON-RPC 2.0, one message a line: requests on
// standard input, replies on standard output, one request at a time. The
// tools themselves are in mcp_tools.cc.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "quernhold/base/format.h"
#include "quernhold/cmd/quernhold/cli.h"
#include "quernhold/cmd/quernhold/mcp.h"
#include "quernhold/json/json.h"

namespace quernhold::cmd {

namespace {

// A line that fills the buffer to this size without a newline fails with "token too long"; reads
// are capped so the buffer never grows past it, so a line of 4194303 bytes plus its newline is the
// longest accepted.
constexpr std::size_t kMaxLine = 4 * 1024 * 1024;
// Each tools/call runs under a context that ends this long after the call starts, or sooner if the
// command's context ends.
constexpr auto kToolTime = std::chrono::seconds(30);
// The versions this server answers with; when the client asks for one not listed, the first is
// offered.
constexpr std::string_view kVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

using mcp::Agent;
using mcp::Tool;
using mcp::Tools;

// A line read from a descriptor, at most kMaxLine with its end.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its end (a carriage return before the newline
  // dropped); nullopt at the end of input.
  Result<std::optional<std::string>> Next() {
    // scanned_ marks how far buf_ has already been searched, so each pass looks for a newline only
    // in bytes appended since.
    for (;;) {
      if (std::size_t nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      scanned_ = buf_.size();
      // Checked only when no newline was found, so a full buffer that holds a newline still yields
      // its line first.
      if (buf_.size() >= kMaxLine) return Fail(Error::New("read standard input: token too long"));
      // At end of input a last line without a newline is still returned; nullopt comes only once
      // the buffer is empty.
      if (eof_) {
        if (buf_.empty()) return std::optional<std::string>();
        std::string line = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      char chunk[65536];
      // The read asks for no more than the room left under kMaxLine.
      ssize_t n = ::read(fd_, chunk, std::min(sizeof chunk, kMaxLine - buf_.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Errorf("read standard input: %s", std::strerror(errno)));
      // A zero-byte read sets eof_, and the next pass hands out what is left in the buffer.
      if (n == 0) eof_ = true;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

// id is raw JSON text placed as is, an empty one becoming null; code 0 means success with result
// as raw JSON, any other code gives an error object with message escaped, and the trailing newline
// keeps one message per line.
std::string Reply(std::string_view id, std::string_view result, int code = 0, std::string_view message = {}) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += id.empty() ? std::string_view("null") : id;
  if (code == 0) {
    out += ",\"result\":";
    out += result;
  } else {
    out += ",\"error\":{\"code\":";
    json::AppendInt(out, code);
    out += ",\"message\":";
    json::AppendString(out, message);
    out += "}";
  }
  return out + "}\n";
}

// A tool's answer: its value shown as indented JSON text, or its error.
// Either way the text is data inside the result, never part of a
// description.
std::string ToolResult(const Result<std::string>& value) {
  std::string text;
  Error failed;
  if (!value) {
    failed = value.error();
  } else if (Error e = json::AppendIndent(text, *value, "", "  ")) {
    failed = e;
  }
  std::string out = "{\"content\":[{\"text\":";
  json::AppendString(out, failed ? failed.Text() : text);
  out += ",\"type\":\"text\"}]";
  if (failed) out += ",\"isError\":true";
  return out + "}";
}

// Missing or unparsable params leave asked empty, so the first listed version is chosen.
std::string Initialize(const Agent& a, std::string_view params) {
  std::string asked;
  if (auto v = json::Parse(params.empty() ? "null" : params); v)
    (void)json::Decode(json::Field(*v, "protocolVersion"), asked);
  std::string_view version = kVersions[0];
  for (std::string_view known : kVersions)
    if (asked == known) version = known;
  std::string out = "{\"protocolVersion\":";
  json::AppendString(out, version);
  out += ",\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"quernhold\",\"version\":";
  json::AppendString(out, Release());
  out += "},\"instructions\":";
  json::AppendString(out, "These tools read the Quernhold in " + a.typed +
                              ", the application's store, and write nothing: what it holds, its logs and events, "
                              "kv's keys, jobs, and SQL from one snapshot. Names of buckets, queues and databases "
                              "are the application's own, as its code opens them.");
  return out + "}";
}

std::string ToolList() {
  std::string out = "{\"tools\":[";
  bool first = true;
  for (const Tool& t : Tools()) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    json::AppendString(out, t.name);
    out += ",\"description\":";
    json::AppendString(out, t.description);
    out += ",\"inputSchema\":";
    // The schema is inserted unescaped, so each tool's schema must already be JSON text.
    out += t.schema;
    out += '}';
  }
  return out + "]}";
}

// One line: the reply to send, or nothing for a notification.
std::optional<std::string> Handle(const Context& ctx, Agent& a, std::string_view line) {
  auto members = json::RawMembers(line);
  // The line cannot be tied to a request, so the error reply carries a null id.
  if (!members) return Reply({}, {}, -32700, "a line that is not a JSON-RPC message: " + members.error().Text());
  std::optional<std::string_view> id;
  std::string method;
  std::string_view params;
  // Names compare case-insensitively, so with duplicates such as "id" and "ID" the later member
  // wins.
  for (const json::RawMember& m : *members) {
    // Exact names first, then case-insensitive ones, the later winning.
    if (json::FoldEqual(m.name, "id")) id = m.value;
    else if (json::FoldEqual(m.name, "params")) params = m.value;
    else if (json::FoldEqual(m.name, "method")) {
      auto v = json::Parse(m.value);
      std::string text;
      if (!v || json::Decode(&*v, text, "method"))
        return Reply({}, {}, -32700, "a line that is not a JSON-RPC message: the method is not a string");
      method = std::move(text);
    }
  }
  // Without an id the message is a notification and gets no reply, even when its method is
  // unknown; an id of null still counts as present.
  if (!id) return std::nullopt;
  if (method == "ping") return Reply(*id, "{}");
  if (method == "initialize") return Reply(*id, Initialize(a, params));
  if (method == "tools/list") return Reply(*id, ToolList());
  if (method != "tools/call") return Reply(*id, {}, -32601, "no method " + method);
  // Absent params are treated as an empty object, which then finds no tool name.
  auto p = json::RawMembers(params.empty() ? std::string_view("{}") : params);
  if (!p) return Reply(*id, {}, -32602, p.error().Text());
  std::string name;
  std::string_view arguments = "{}";
  for (const json::RawMember& m : *p) {
    if (json::FoldEqual(m.name, "name")) {
      auto v = json::Parse(m.value);
      if (!v) return Reply(*id, {}, -32602, v.error().Text());
      if (Error e = json::Decode(&*v, name, "name")) return Reply(*id, {}, -32602, e.Text());
    } else if (json::FoldEqual(m.name, "arguments") && m.value != "null") {
      arguments = m.value;
    }
  }
  for (const Tool& t : Tools()) {
    if (t.name != name) continue;
    auto [c, cancel] = WithTimeout(ctx, kToolTime);
    Result<std::string> value = t.run(c, a, arguments);
    // A tool's failure goes back as a result marked isError rather than a JSON-RPC error, its text
    // passed through Unanswered with the directory first.
    if (!value) value = Fail(Unanswered(a.typed, value.error()));
    return Reply(*id, ToolResult(value));
  }
  // Reached when no tool has the name, including when no name was given.
  return Reply(*id, {}, -32602, "no tool " + name);
}

}  // namespace

Error Mcp(const Context& ctx, Args args) {
  std::string dir_flag;
  FlagSet flags("mcp", std::string(UsageOf("mcp")), 2);
  flags.String("dir", &dir_flag);
  auto typed = ParseWithDir(flags, args, dir_flag);
  if (!typed) return typed.error();
  Agent agent{.typed = std::move(*typed)};
  LineReader in(0);
  for (;;) {
    auto line = in.Next();
    if (!line) return line.error();
    // End of input ends the command with success; a read error ends it with that error.
    if (!*line) return {};
    // Blank lines are skipped with no reply.
    if ((*line)->find_first_not_of(" \t\r\n\f\v") == std::string::npos) continue;
    // A failed write to standard output ends the command, since no later reply could be delivered.
    if (auto reply = Handle(ctx, agent, **line))
      if (Error e = WriteOut(1, *reply)) return e;
  }
}

}  // namespace quernhold::cmd
