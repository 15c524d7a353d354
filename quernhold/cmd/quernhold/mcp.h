// The mcp command's own parts: the agent's state that its tools share, and
// the tool table. The protocol loop is mcp.cc; the tools are mcp_tools.cc.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quernhold/cmd/quernhold/cli.h"

namespace quernhold::cmd::mcp {

// What one mcp command keeps between tool calls: the directory as written,
// the directory resolved once it names one (an agent may start before its
// store is made), the connection to its server (made when a tool first
// needs it) and the handles opened on that connection, by "kv values
// <bucket>", "kv counters <bucket>", "jobs <queue>" and "sql <database>".
// Touched by the command's one thread only. Dropping it closes the
// connection.
struct Agent {
  std::string typed;
  std::optional<NamedDir> dir;
  std::optional<client::Conn> conn;
  std::map<std::string, std::uint64_t> handles;
};

// A tool: its name, description and input schema (a JSON text), and what it
// does with the raw JSON arguments; its value is a JSON text. Texts a tool
// reads from the store are only ever part of its value.
struct Tool {
  std::string_view name, description, schema;
  Result<std::string> (*run)(const Context& ctx, Agent& agent, std::string_view arguments);
};

// The seven tools, in the order tools/list shows them.
const std::vector<Tool>& Tools();

}  // namespace quernhold::cmd::mcp
