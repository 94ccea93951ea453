// One of our host helpers (tests/helpers) for the SDK tests: started with its arguments, ready once it
// prints {"socket": <path>, "token": <token>}, and ended by closing its standard input.

import { spawn } from "node:child_process";
import { once } from "node:events";
import { createInterface } from "node:readline";
import path from "node:path";

// Runs the helper `name` from ORVEK_HELPER_DIR; resolves to { child, socket, token } once it is ready.
export async function startHost(name, args = []) {
  const child = spawn(path.join(process.env.ORVEK_HELPER_DIR ?? "", name), args, {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const [first] = await Promise.race([
    once(createInterface({ input: child.stdout }), "line"),
    once(child, "exit").then(([code]) => {
      throw new Error(`${name} ended with ${code} before it was ready`);
    }),
  ]);
  return { child, ...JSON.parse(first) };
}

// Closes the SDK client first, then ends the host and waits for it; either may be missing after a failed start.
export async function stopAll(client, host) {
  await client?.close();
  if (host) {
    host.child.stdin.end();
    await once(host.child, "exit");
  }
}
