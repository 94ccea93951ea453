// A real MCP server behind orvek-gate: @modelcontextprotocol/server-everything runs as the gate's child,
// driven through the gate by the official MCP TypeScript SDK client, with our host helper allowing some
// tools and refusing others.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

import { startHost, stopAll } from "./helper_host.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const gatePath = process.env.ORVEK_GATE_BIN;
const everything = path.join(here, "node_modules", "@modelcontextprotocol", "server-everything", "dist", "index.js");

let host;
let client;

before(async () => {
  assert.ok(gatePath, "ORVEK_GATE_BIN is set");
  host = await startHost("gate_host", [gatePath, "--allow", "echo", "get-tiny-image", "get-env", "--track", "echo"]);

  const transport = new StdioClientTransport({
    command: gatePath,
    args: ["--", process.execPath, everything, "stdio"],
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin", ORVEK_GATE_SOCKET: host.socket, ORVEK_GATE_TOKEN: host.token },
    stderr: "pipe",
  });
  client = new Client({ name: "orvek-gate-sdk-test", version: "1.0.0" });
  await client.connect(transport);
});

after(() => stopAll(client, host));

test("initializes with the child's own answer and lists its tools", async () => {
  assert.match(client.getServerVersion().name, /everything/);
  const { tools } = await client.listTools();
  const names = tools.map((tool) => tool.name);
  for (const name of ["echo", "get-sum", "get-tiny-image"]) assert.ok(names.includes(name), name);
  await client.ping();
});

test("an allowed, tracked call carries the host's note after the child's result", async () => {
  const result = await client.callTool({ name: "echo", arguments: { message: "hello / there" } });
  assert.notEqual(result.isError, true);
  assert.equal(result.content[0].text, "Echo: hello / there");
  assert.equal(result.content.at(-1).text, "checked by orvek");
});

test("a refused call never reaches the child and comes back as a tool error", async () => {
  const result = await client.callTool({ name: "get-sum", arguments: { a: 1, b: 2 } });
  assert.equal(result.isError, true);
  assert.deepEqual(result.content, [{ type: "text", text: "This tool is not allowed here." }]);
});

test("an allowed call's image content passes unchanged", async () => {
  const result = await client.callTool({ name: "get-tiny-image", arguments: {} });
  const image = result.content.find((item) => item.type === "image");
  assert.ok(image && image.data.length > 100);
  assert.equal(image.mimeType, "image/png");
});

test("the child never sees the gate's own variables", async () => {
  const result = await client.callTool({ name: "get-env", arguments: {} });
  const text = result.content.map((item) => item.text ?? "").join("\n");
  assert.ok(text.includes("PATH"));
  for (const name of ["ORVEK_GATE_SOCKET", "ORVEK_GATE_TOKEN", "ORVEK_GATE_ATTACH"]) assert.ok(!text.includes(name), name);
  assert.ok(!text.includes(host.token));
});
