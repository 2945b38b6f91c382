// Drives the official Ollama client library against a server and prints what
// it read, as one line of JSON, so a test can hold it against what our own
// client read from the same fake server.
//
//   node ollama_reply.mjs <host> <model> <whole|stream|list|pull>
//
// Printed: chat: {"text", "calls": [{"name", "arguments"}], "usage": {"prompt", "completion"}};
// list: {"models": [names]}; pull: {"parts": [each progress object]}. A
// failure prints its message to standard error and exits with 1.
import { Ollama } from 'ollama';

const [host, model, mode] = process.argv.slice(2);
const client = new Ollama({ host });
const schema = { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] };
const params = {
  model,
  messages: [{ role: 'user', content: 'Read a.txt' }],
  tools: [{ type: 'function', function: { name: 'files__read', description: 'Reads a file', parameters: schema } }],
};

function callsOf(message) {
  return (message.tool_calls ?? []).map((c) => ({ name: c.function.name, arguments: c.function.arguments }));
}

async function main() {
  if (mode === 'list') {
    const listed = await client.list();
    return { models: listed.models.map((m) => m.name) };
  }
  if (mode === 'pull') {
    const parts = [];
    for await (const part of await client.pull({ model, stream: true })) parts.push(part);
    return { parts };
  }
  if (mode === 'stream') {
    let text = '';
    const calls = [];
    let usage = null;
    for await (const part of await client.chat({ ...params, stream: true })) {
      text += part.message.content;
      calls.push(...callsOf(part.message));
      if (part.done) usage = { prompt: part.prompt_eval_count, completion: part.eval_count };
    }
    return { text, calls, usage };
  }
  const reply = await client.chat(params);
  return {
    text: reply.message.content,
    calls: callsOf(reply.message),
    usage: { prompt: reply.prompt_eval_count, completion: reply.eval_count },
  };
}

main().then(
  (result) => console.log(JSON.stringify(result)),
  (error) => {
    console.error(error.message ?? String(error));
    process.exit(1);
  },
);
