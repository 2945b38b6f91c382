// An Agent Client Protocol agent that plays a scenario, for the ACP client's
// tests: node scripted_agent.mjs <scenario.json> [ignored connector args...]
//
// The scenario is {"log": path, "steps": [...]}. Every line the client sends
// is appended to the log; every message is checked against the protocol's
// own schema (the SDK's), and a message that does not fit ends the agent
// with "schema: ..." on its standard error. Steps, in order:
//   {"expect": method}         the next message must be this request or
//                              notification (its id is kept for the reply)
//   {"reply": value}           answers the kept request with this result
//   {"error": value}           answers it with this error member
//   {"line": text}             writes the text as one line ("$ID" becomes
//                              the kept id)
//   {"send": value}            writes the value as one JSON line
//   {"await": true}            the next message must be an answer to us
//   {"stderr": text}           writes to standard error
//   {"big_line": bytes}        writes that many bytes without a line feed
//   {"sleep_ms": n}
//   {"leave_behind": true}     starts `sleep 300` in its own group's
//                              background (the client must end it)
//   {"ignore_sigterm": true}
//   {"write_file": [path, text]} writes a file in its folder
//   {"env_to_log": true}       appends {"env": its environment, "cwd": its
//                              folder, "args": its connector arguments} to
//                              the log
//   {"hang": true}             stays until it is ended
//   {"exit": code}
// After the last step it waits for its input to close, then exits 0.
import { appendFileSync, readFileSync, writeFileSync } from "node:fs";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import * as schema from "./node_modules/@agentclientprotocol/sdk/dist/v1/schema/zod.gen.js";

const scenario = JSON.parse(readFileSync(process.argv[2], "utf8"));
const requests = {
  initialize: schema.zInitializeRequest,
  "session/new": schema.zNewSessionRequest,
  "session/load": schema.zLoadSessionRequest,
  "session/set_mode": schema.zSetSessionModeRequest,
  "session/set_config_option": schema.zSetSessionConfigOptionRequest,
  "session/prompt": schema.zPromptRequest,
  "session/cancel": schema.zCancelNotification,
};

function fail(text) {
  process.stderr.write(text + "\n");
  process.exit(2);
}

const lines = [];
let waiting = null;
let closed = false;
const input = createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on("line", (line) => {
  if (scenario.log) appendFileSync(scenario.log, line + "\n");
  if (waiting) {
    const w = waiting;
    waiting = null;
    w(line);
  } else {
    lines.push(line);
  }
});
input.on("close", () => {
  closed = true;
  if (waiting) {
    const w = waiting;
    waiting = null;
    w(null);
  }
});
function nextLine() {
  if (lines.length > 0) return Promise.resolve(lines.shift());
  if (closed) return Promise.resolve(null);
  return new Promise((resolve) => (waiting = resolve));
}

async function nextMessage() {
  const line = await nextLine();
  if (line === null) fail("the client closed its output");
  let message;
  try {
    message = JSON.parse(line);
  } catch (e) {
    fail("not JSON: " + line);
  }
  if (message.jsonrpc !== "2.0") fail("no jsonrpc 2.0: " + line);
  return message;
}

function check(method, params) {
  const form = requests[method];
  if (!form) return;
  const checked = form.safeParse(params);
  if (!checked.success) fail("schema: " + method + ": " + JSON.stringify(checked.error.issues));
}

function write(text) {
  process.stdout.write(text + "\n");
}

let keptId = null;
for (const step of scenario.steps) {
  if (step.expect !== undefined) {
    const message = await nextMessage();
    if (message.method !== step.expect) fail("expected " + step.expect + ", got " + JSON.stringify(message));
    check(message.method, message.params);
    keptId = message.id ?? null;
  } else if (step.reply !== undefined) {
    write(JSON.stringify({ jsonrpc: "2.0", id: keptId, result: step.reply }));
  } else if (step.error !== undefined) {
    write(JSON.stringify({ jsonrpc: "2.0", id: keptId, error: step.error }));
  } else if (step.line !== undefined) {
    write(step.line.replaceAll("$ID", String(keptId)));
  } else if (step.send !== undefined) {
    write(JSON.stringify(step.send));
  } else if (step.await !== undefined) {
    const message = await nextMessage();
    if (message.method !== undefined) fail("expected an answer, got " + JSON.stringify(message));
    if (message.result !== undefined && message.result.outcome !== undefined) {
      const checked = schema.zRequestPermissionResponse.safeParse(message.result);
      if (!checked.success) fail("schema: permission answer: " + JSON.stringify(checked.error.issues));
    }
  } else if (step.stderr !== undefined) {
    process.stderr.write(step.stderr);
  } else if (step.big_line !== undefined) {
    const chunk = "x".repeat(1 << 20);
    let left = step.big_line;
    while (left > 0) {
      const part = chunk.slice(0, Math.min(left, chunk.length));
      if (!process.stdout.write(part)) await new Promise((r) => process.stdout.once("drain", r));
      left -= part.length;
    }
  } else if (step.sleep_ms !== undefined) {
    await new Promise((r) => setTimeout(r, step.sleep_ms));
  } else if (step.leave_behind !== undefined) {
    spawn("sleep", ["300"], { stdio: "ignore" }).unref();
  } else if (step.write_file !== undefined) {
    writeFileSync(step.write_file[0], step.write_file[1]);
  } else if (step.env_to_log !== undefined) {
    appendFileSync(scenario.log, JSON.stringify({ env: process.env, cwd: process.cwd(), args: process.argv.slice(3) }) + "\n");
  } else if (step.ignore_sigterm !== undefined) {
    process.on("SIGTERM", () => {});
  } else if (step.hang !== undefined) {
    await new Promise(() => setInterval(() => {}, 1 << 30));
  } else if (step.exit !== undefined) {
    process.exit(step.exit);
  }
}
while ((await nextLine()) !== null) {}
process.exit(0);
