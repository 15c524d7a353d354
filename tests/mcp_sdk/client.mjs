// Starts `quernhold mcp` over stdio with the SDK's client, initializes, lists
// the tools and calls each, the refusals included; any failed expectation
// exits non-zero.
//   node client.mjs <quernhold> <a filled store> <an empty folder>
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [program, store, empty] = process.argv.slice(2);

async function connect(dir) {
  const client = new Client({ name: "quernhold-test", version: "1.0.0" });
  await client.connect(new StdioClientTransport({ command: program, args: ["mcp", dir] }));
  return client;
}

// A tool's value (its text read as JSON), failing when the tool failed.
async function value(client, name, args) {
  const r = await client.callTool({ name, arguments: args });
  assert.notEqual(r.isError, true, `${name} ${JSON.stringify(args)}: ${r.content[0].text}`);
  return JSON.parse(r.content[0].text);
}

// A tool's refusal: its error text, which must match.
async function refused(client, name, args, pattern) {
  const r = await client.callTool({ name, arguments: args });
  assert.equal(r.isError, true, `${name} ${JSON.stringify(args)} succeeded: ${r.content[0].text}`);
  assert.match(r.content[0].text, pattern);
}

const client = await connect(store);
assert.equal(client.getServerVersion().name, "quernhold");
assert.match(client.getInstructions(), /write nothing/);

const { tools } = await client.listTools();
assert.deepEqual(tools.map((t) => t.name), ["status", "logs", "kv_get", "kv_scan", "jobs_get", "jobs_scan", "sql_query"]);
for (const t of tools) assert.equal(t.inputSchema.type, "object");
assert.deepEqual(tools.find((t) => t.name === "sql_query").inputSchema.required, ["database", "sql"]);

// What the application kept.
assert.equal((await value(client, "status", {})).dir, store);
assert.deepEqual(await value(client, "logs", { limit: 5 }), []);
assert.deepEqual(await value(client, "kv_get", { bucket: "notes", key: "greeting" }),
  { key: "greeting", found: true, value: { hello: "world" } });
assert.equal((await value(client, "kv_get", { Bucket: "hits", key: "home" })).value, 3);
assert.deepEqual((await value(client, "kv_scan", { bucket: "notes" })).entries.map((e) => e.key), ["greeting"]);
const job = await value(client, "jobs_get", { queue: "mail", key: "m1" });
assert.equal(job.state, "waiting");
assert.deepEqual(job.value, { to: "ann" });
assert.equal((await value(client, "jobs_scan", { queue: "mail", state: "waiting" })).jobs.length, 1);
const rows = await value(client, "sql_query", { database: "shop", sql: "select name, price from items where price > ?1 order by id", args: [1] });
assert.deepEqual(rows, { columns: ["name", "price"], rows: [{ name: "pen", price: 1.5 }, { name: "ink", price: 2 }] });

// The refusals: nothing is made, nothing written, no setting changed.
await refused(client, "kv_get", { bucket: "nobody", key: "k" }, /no bucket "nobody"/);
await refused(client, "kv_scan", { bucket: "nobody" }, /no bucket "nobody"/);
await refused(client, "jobs_get", { queue: "nobody", key: "k" }, /no queue "nobody"/);
await refused(client, "jobs_scan", { queue: "mail", state: "done" }, /a state of "done": waiting, running or failed/);
await refused(client, "sql_query", { database: "nothing", sql: "select 1" },
  /no database "nothing".*once the application has opened it/);
await refused(client, "sql_query", { database: "shop", sql: "PRAGMA query_only=0" }, /PRAGMA/);
await refused(client, "sql_query", { database: "shop", sql: "insert into items(name) values ('x')" }, /./);
await refused(client, "sql_query", { database: "shop", sql: "drop table items" }, /drop/);
await refused(client, "logs", { level: "loud" }, /debug, info, warn or error/);
assert.deepEqual(await value(client, "sql_query", { database: "shop", sql: "select count(*) as n from items" }),
  { columns: ["n"], rows: [{ n: 2 }] });
assert.equal(existsSync(`${store}/sql/nothing.db`), false);

// A tool that does not exist is a protocol error.
await assert.rejects(client.callTool({ name: "Status", arguments: {} }), /no tool Status/);
await client.ping();
await client.close();

// A directory that is not a store: status fails, and no server is started.
const other = await connect(empty);
await refused(other, "status", {}, /holds no LOCK/);
await refused(other, "logs", {}, /the store keeps no logs: records.db is not in/);
await other.close();
assert.equal(existsSync(`${empty}/server`), false);
console.log("ok");
