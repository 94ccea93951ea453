// A browser-tools child written the way a JavaScript runtime writes JSON, for the gate's tests: every
// line is read with JSON.parse and every answer written with JSON.stringify, so a number id comes back as
// JavaScript prints its value (2.50 as 2.5, 1e2 as 100). Like tests/helpers/gate_child, it appends
// {"start":{...}} once and {"got":"<line>"} for each line to the file named by GATE_CHILD_LOG. It answers
// initialize with its server information, tools/call with a text naming the tool, and any other request
// with an empty result; at the end of its input it exits with status 0.

import { appendFileSync } from "node:fs";
import { createInterface } from "node:readline";

const logPath = process.env.GATE_CHILD_LOG;
const record = (event) => {
  if (logPath) appendFileSync(logPath, JSON.stringify(event) + "\n");
};
record({ start: { argv: process.argv.slice(2), env: { ...process.env }, pid: process.pid } });

const send = (message) => process.stdout.write(JSON.stringify(message) + "\n");

const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on("line", (line) => {
  record({ got: line });
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  if (message === null || typeof message !== "object" || typeof message.method !== "string" || !("id" in message)) {
    return;
  }
  let result = {};
  if (message.method === "initialize") {
    result = {
      protocolVersion: "2025-06-18",
      capabilities: { tools: {} },
      serverInfo: { name: "gate-js-child", version: "1" },
    };
  } else if (message.method === "tools/call") {
    result = { content: [{ type: "text", text: `ran ${message.params?.name ?? ""}` }] };
  }
  send({ jsonrpc: "2.0", id: message.id, result });
});
lines.on("close", () => process.exit(0));
