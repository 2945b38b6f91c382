// A small MCP server for the client's tests, written from the protocol:
// JSON-RPC 2.0, one JSON object per line on standard input and output.
//
//   node fixture_server.mjs [mode]
//
// Every line it receives is appended to the file named by FIXTURE_LOG (when
// set), so a test can read exactly what the client wrote. Modes change how it
// answers "initialize": normal (default), silent (never answers), exit (reads
// the request and exits), error (an error answer), text-id (the id as text).
import { appendFileSync } from "node:fs";
import { createInterface } from "node:readline";

const mode = process.argv[2] ?? "normal";
const log = process.env.FIXTURE_LOG;
const send = (message) => process.stdout.write(JSON.stringify(message) + "\n");
const text = (value) => ({ content: [{ type: "text", text: value }] });

const tools = [
  { name: "echo", description: "Echoes the message, after after_ms when given",
    inputSchema: { type: "object", properties: { message: { type: "string" }, after_ms: { type: "number" } } },
    annotations: { readOnlyHint: true } },
  { name: "sum", description: "Adds a and b", annotations: { readOnlyHint: true, openWorldHint: true } },
  { name: "env", description: "The names of the environment variables" },
  { name: "structured", description: "A structured answer", annotations: { destructiveHint: true, readOnlyHint: true } },
  { name: "picture", description: "A picture and a caption", annotations: { "x-qiv-risk": "READ" } },
  { name: "fail", description: "Reports an error" },
  { name: "hang", description: "Never answers" },
  { name: "quit", description: "Exits without answering" },
  { name: "garbage", description: "Writes a line that is not UTF-8" },
  { name: "endless", description: "Writes without a line feed" },
  { name: "path", description: "Shows its path", inputSchema: { type: "object", properties: { path: { type: "string" } } } },
];

function call(id, params) {
  const args = params.arguments ?? {};
  switch (params.name) {
    case "echo": {
      // Noise before the answer: a log line and a notification.
      process.stdout.write("starting echo\n");
      send({ jsonrpc: "2.0", method: "notifications/message", params: { level: "info", data: "echo" } });
      const answer = () => send({ jsonrpc: "2.0", id, result: text(`Echo: ${args.message}`) });
      return args.after_ms ? setTimeout(answer, args.after_ms) : answer();
    }
    case "sum":
      return send({ jsonrpc: "2.0", id, result: text(JSON.stringify({ sum: args.a + args.b })) });
    case "env":
      return send({ jsonrpc: "2.0", id, result: text(Object.keys(process.env).sort().join("\n")) });
    case "structured":
      return send({ jsonrpc: "2.0", id, result: { structuredContent: { n: 3 } } });
    case "picture":
      return send({ jsonrpc: "2.0", id, result: { content: [{ type: "image", data: "AAAA", mimeType: "image/png" },
        { type: "text", text: "caption" }, { type: "text", text: "second" }] } });
    case "fail":
      return send({ jsonrpc: "2.0", id, result: { ...text("bad path"), isError: true } });
    case "hang":
      return;
    case "quit":
      return process.exit(0);
    case "garbage":
      return process.stdout.write(Buffer.from([0x7b, 0xff, 0xfe, 0x7d, 0x0a]));
    case "endless":
      return process.stdout.write("x".repeat(17 * 1024 * 1024));
    case "path":
      return send({ jsonrpc: "2.0", id, result: text(JSON.stringify(args)) });
    default:
      return send({ jsonrpc: "2.0", id, error: { code: -32602, message: `no tool ${params.name}` } });
  }
}

createInterface({ input: process.stdin }).on("line", (line) => {
  if (log) appendFileSync(log, line + "\n");
  const message = JSON.parse(line);
  if (message.method === "initialize") {
    if (mode === "silent") return;
    if (mode === "exit") return process.exit(3);
    if (mode === "error") return send({ jsonrpc: "2.0", id: message.id, error: { code: -32000, message: "nope" } });
    if (mode === "text-id") return send({ jsonrpc: "2.0", id: String(message.id), result: {} });
    return send({ jsonrpc: "2.0", id: message.id,
      result: { protocolVersion: "2024-11-05", capabilities: { tools: {} }, serverInfo: { name: "fixture", version: "1.0.0" } } });
  }
  if (message.method === "tools/list") return send({ jsonrpc: "2.0", id: message.id, result: { tools } });
  if (message.method === "tools/call") return call(message.id, message.params);
});
