// quernhold mcp run as a separate process, its requests from a file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "quernhold/cmd/quernhold/cli_test_util.h"
#include "quernhold/internal/testutil/testutil.h"
#include "quernhold/json/json.h"

namespace quernhold::cmd {
namespace {

using testing::Quernhold;
using testing::WriteFile;

// A single mcp process reads every line from a file. Blank lines, notifications and unknown
// methods sent without an id get no reply. Each request that has an id gets exactly one reply, in
// input order, with its id echoed back as a string, a number or null.
TEST(Mcp, AnswersEachRequestInTurnAndNoNotification) {
  internal::testutil::TempDir tmp;
  const std::string empty = tmp.Join("empty");
  ASSERT_EQ(::mkdir(empty.c_str(), 0750), 0);
  // Each case pairs one input line with the reply it must produce. An empty reply means that line
  // must write nothing at all.
  struct Case {
    std::string request, reply;  // reply "" for none
  } cases[] = {
      {"", ""},
      {"   \t", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","method":"no/such","params":{}})", ""},
      {R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})", R"({"jsonrpc":"2.0","id":"a-1","result":{}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {"not json", ""},  // checked by its prefix below
      {R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"no method resources/list"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"Status"}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"no tool Status"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"status","arguments":{"extra":1}}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"text":")" + empty +
           R"( holds no LOCK, which every store's directory does","type":"text"}],"isError":true}})"},
  };
  // The input holds every request, one per line. The want string holds the expected replies in the
  // same order. The not-JSON reply is left out of want and is cut from the output below by its
  // prefix, since its message ends with the parser's own text.
  std::string input, want;
  for (const Case& c : cases) {
    input += c.request + "\n";
    if (!c.reply.empty()) want += c.reply + "\n";
  }
  // The extra ping has no trailing newline and no "jsonrpc" member, yet it must still be answered,
  // and answered last.
  WriteFile(tmp.Join("in"), input + "{\"id\":9,\"method\":\"ping\"}");  // a last line without its newline
  // The empty directory has no LOCK, so the status call fails inside the tool. That failure comes
  // back as a result with "isError": true, not as a JSON-RPC error. The "extra" argument is
  // ignored, and "Status" with a capital S is not a tool name.
  auto ran = Quernhold(tmp.path(), {"mcp", empty}, {}, tmp.Join("in"));
  EXPECT_EQ(ran.code, 0) << ran.err;
  // A line that does not parse gets an error with id null and code -32700. Only this prefix of its
  // message is fixed here.
  const std::string not_json = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"a line that is not a JSON-RPC message: )";
  auto at = ran.out.find(not_json);
  ASSERT_NE(at, std::string::npos) << ran.out;
  std::string rest = ran.out;
  // This removes the not-JSON reply from its prefix through its own newline, so the remaining
  // replies can be compared exactly.
  rest.erase(at, rest.find('\n', at) + 1 - at);
  // What remains must be exactly the expected replies, in order, followed by the reply to the
  // unterminated ping with id 9.
  EXPECT_EQ(rest, want + R"({"jsonrpc":"2.0","id":9,"result":{}})" "\n");
}

// A protocol version the server knows, such as 2024-11-05, is echoed back. An unknown version, or
// no version at all, is answered with 2025-11-25.
TEST(Mcp, InitializeAnswersAKnownVersionAndListsTools) {
  internal::testutil::TempDir tmp;
  WriteFile(tmp.Join("in"),
            R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})" "\n"
            R"({"id":2,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})" "\n"
            R"({"id":3,"method":"initialize"})" "\n"
            R"({"id":4,"method":"tools/list"})" "\n");
  // The directory "some/dir" need not exist, because no tool runs. The initialize reply names it
  // in its instructions text exactly as it was typed.
  auto ran = Quernhold(tmp.path(), {"mcp", "some/dir"}, {}, tmp.Join("in"));
  EXPECT_EQ(ran.code, 0) << ran.err;
  std::vector<std::string> lines;
  // The output is split at each newline. Any text after the last newline would be dropped, so the
  // count of four also proves that every reply ends its line.
  for (std::size_t p = 0, n; (n = ran.out.find('\n', p)) != std::string::npos; p = n + 1)
    lines.push_back(ran.out.substr(p, n - p));
  ASSERT_EQ(lines.size(), 4u) << ran.out;
  // This prefix fixes the order of the members in the initialize result.
  EXPECT_TRUE(lines[0].starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},"serverInfo":{"name":"quernhold",)")) << lines[0];
  EXPECT_NE(lines[0].find("These tools read the Quernhold in some/dir, the application's store"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("protocolVersion":"2025-11-25")"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("protocolVersion":"2025-11-25")"), std::string::npos);
  EXPECT_TRUE(lines[3].starts_with(
      R"({"jsonrpc":"2.0","id":4,"result":{"tools":[{"name":"status","description":"What the store's directory holds: each engine's file and its bytes, and the server serving it.","inputSchema":{"properties":{},"required":[],"type":"object"}},)"))
      << lines[3];
  // Each schema's members in byte order, and the shared escapes in texts.
  EXPECT_NE(lines[3].find(R"({"name":"jobs_get","description":"A job of a queue by its key: waiting with how many run ahead of it, running with its progress, failed with its error, and its last run.","inputSchema":{"properties":{"key":{"description":"the job's key","type":"string"},"queue":{"description":"the queue's name","type":"string"}},"required":["queue","key"],"type":"object"}})"),
            std::string::npos);
  EXPECT_NE(lines[3].find(R"("args":{"description":"the statement's positional arguments","items":{},"type":"array"},"database":{"description":"the database's name, its file sql/\u003cname\u003e.db","type":"string"})"),
            std::string::npos);
  // The tools/list reply must parse as JSON, and its tool names must come in the table's order.
  auto list = json::Parse(lines[3]);
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> names;
  for (const json::Value& t : list->Find("result")->Find("tools")->elements()) names.push_back(t.Find("name")->text());
  EXPECT_EQ(names, (std::vector<std::string>{"status", "logs", "kv_get", "kv_scan", "jobs_get", "jobs_scan", "sql_query"}));
}

// The status tool reads the store's files directly. Afterwards there is no server/SERVE file,
// which shows that no server was started.
TEST(Mcp, StatusReadsAStoreWithoutStartingItsServer) {
  internal::testutil::TempDir tmp;
  const std::string dir = tmp.Join("store");
  testing::MakeClosedStore(dir);
  WriteFile(tmp.Join("in"), R"({"id":1,"method":"tools/call","params":{"name":"status"}})" "\n");
  auto ran = Quernhold(tmp.path(), {"mcp", "--dir", dir}, {}, tmp.Join("in"));
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out.find("isError"), std::string::npos) << ran.out;
  // The status value is an indented JSON text carried inside a JSON string, so its newlines and
  // quotes appear escaped.
  EXPECT_NE(ran.out.find(R"({\n  \"dir\": )"), std::string::npos) << ran.out;
  EXPECT_FALSE(std::filesystem::exists(dir + "/server/SERVE"));
}

// A line longer than the reader's limit ends the command with exit code 1. A reply already written
// stays in the output.
TEST(Mcp, ALineOverFourMebibytesEndsTheCommand) {
  internal::testutil::TempDir tmp;
  // The second line has 4*1024*1024 = 4194304 spaces, which exceeds the limit before its newline
  // is reached. Only the first ping is answered.
  WriteFile(tmp.Join("in"), R"({"id":1,"method":"ping"})" "\n" + std::string(4 * 1024 * 1024, ' ') + "\n");
  auto ran = Quernhold(tmp.path(), {"mcp"}, {}, tmp.Join("in"));
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
  EXPECT_EQ(ran.err, "quernhold: read standard input: token too long\n");
}

}  // namespace
}  // namespace quernhold::cmd
