// Starts `quernhold mcp` over stdio with the SDK's client, initializes, lists
// the tools and calls each; any failed expectation exits non-zero.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [program, scratch] = process.argv.slice(2);
const empty = `${scratch}/empty`;
mkdirSync(empty);

const client = new Client({ name: "quernhold-test", version: "1.0.0" });
await client.connect(new StdioClientTransport({ command: program, args: ["mcp", empty] }));
assert.equal(client.getServerVersion().name, "quernhold");
assert.match(client.getInstructions(), /write nothing/);

const { tools } = await client.listTools();
assert.deepEqual(tools.map((t) => t.name), ["status"]);
for (const t of tools) assert.equal(t.inputSchema.type, "object");

// status of a directory that is not a store: a tool error, as text.
const status = await client.callTool({ name: "status", arguments: {} });
assert.equal(status.isError, true);
assert.match(status.content[0].text, /holds no LOCK/);

// A tool that does not exist is a protocol error.
await assert.rejects(client.callTool({ name: "Status", arguments: {} }), /no tool Status/);
await client.ping();
await client.close();
console.log("ok");
