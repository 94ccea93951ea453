// The official MCP TypeScript SDK, a client nobody here wrote, drives orvek-project over stdio against our
// scripted host (tests/helpers/project_host).

import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

import { startHost, stopAll } from "./helper_host.mjs";

const programPath = process.env.ORVEK_PROJECT_BIN;

let host;
let client;

before(async () => {
  assert.ok(programPath, "ORVEK_PROJECT_BIN is set");
  host = await startHost("project_host");
  const transport = new StdioClientTransport({
    command: programPath,
    args: [],
    env: { ORVEK_PROJECT_SOCKET: host.socket, ORVEK_PROJECT_TOKEN: host.token, ORVEK_SPACE_ID: "space-node" },
    stderr: "pipe",
  });
  client = new Client({ name: "orvek-sdk-test", version: "1.0.0" });
  await client.connect(transport);
});

after(() => stopAll(client, host));

test("initializes and describes itself", () => {
  const info = client.getServerVersion();
  assert.equal(info.name, "orvek-project");
  assert.equal(info.version, "0.1.0");
  assert.deepEqual(client.getServerCapabilities().tools, { listChanged: false });
  assert.match(client.getInstructions(), /^orvek runs this project's dev server/);
});

test("lists the five tools in order", async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((tool) => tool.name),
    ["project_status", "devserver_logs", "devserver_restart", "preview_url", "last_check"],
  );
  const logs = tools[1];
  assert.deepEqual(logs.inputSchema.properties.stream.enum, ["out", "err", "all"]);
  assert.equal(tools[2].annotations.readOnlyHint, false);
  assert.equal(tools[2].annotations.destructiveHint, false);
});

test("calls every tool and gets the host's structured results", async () => {
  const status = await client.callTool({ name: "project_status", arguments: {} });
  assert.equal(status.isError, false);
  assert.equal(status.structuredContent.stack, "vite");
  assert.deepEqual(JSON.parse(status.content[0].text), status.structuredContent);

  const logs = await client.callTool({ name: "devserver_logs", arguments: { limit: 900, stream: "out", since: 2 } });
  assert.equal(logs.isError, false);
  assert.deepEqual(logs.structuredContent.asked, { limit: 500, stream: "out", since: 2 });
  assert.deepEqual(
    logs.structuredContent.lines.map((line) => line.text),
    ["line 1", "line 2", "line 3"],
  );

  const restart = await client.callTool({ name: "devserver_restart", arguments: {} });
  assert.deepEqual(restart.structuredContent, { restarted: true });

  const preview = await client.callTool({ name: "preview_url", arguments: {} });
  assert.deepEqual(preview.structuredContent, { url: "http://localhost:5173/" });

  const check = await client.callTool({ name: "last_check", arguments: { include_screenshot: true } });
  assert.equal(check.isError, false);
  assert.equal(check.structuredContent.check.problems[0].file, "src/App.tsx");
  assert.equal(check.content.length, 2);
  assert.deepEqual(check.content[1], { type: "image", mimeType: "image/png", data: "iVBORw0KGgo=" });
});

test("bad arguments are a tool result, an unknown tool a protocol error", async () => {
  const bad = await client.callTool({ name: "devserver_logs", arguments: { stream: "ERR" } });
  assert.equal(bad.isError, true);
  assert.deepEqual(bad.structuredContent, {
    error: "invalid_arguments",
    message: 'stream must be one of "out", "err", "all"',
  });

  await assert.rejects(client.callTool({ name: "gate_check", arguments: {} }), (error) => {
    assert.equal(error.code, -32602);
    assert.match(error.message, /Unknown tool: gate_check/);
    return true;
  });
});

test("answers a ping", async () => {
  assert.deepEqual(await client.ping(), {});
});
