// Asks a model service through its official client library and prints what
// the library read, as one line of JSON, so a test can hold it against what
// our own back end read from the same fake service.
//
//   node read_reply.mjs <anthropic|openai> <base-url> <api-key> <model> <whole|stream>
//
// The Anthropic library is given the server's root (it adds /v1/messages);
// the OpenAI library the base URL with /v1 (it adds /chat/completions).
// Printed: {"text": ..., "calls": [{"id", "name", "arguments"}], "usage": {...}}
// with the names as the service sent them. A failure prints its message to
// standard error and exits with 1.
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';

const [service, baseURL, apiKey, model, mode] = process.argv.slice(2);
const streamed = mode === 'stream';
const schema = { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] };

async function viaAnthropic() {
  const client = new Anthropic({ apiKey, baseURL, maxRetries: 0 });
  const params = {
    model,
    max_tokens: 1024,
    messages: [{ role: 'user', content: 'Read a.txt' }],
    tools: [{ name: 'files__read', description: 'Reads a file', input_schema: schema }],
  };
  const message = streamed
    ? await client.messages.stream(params).finalMessage()
    : await client.messages.create(params);
  return {
    text: message.content.filter((b) => b.type === 'text').map((b) => b.text).join(''),
    calls: message.content
      .filter((b) => b.type === 'tool_use')
      .map((b) => ({ id: b.id, name: b.name, arguments: b.input })),
    usage: {
      input_tokens: message.usage.input_tokens,
      output_tokens: message.usage.output_tokens,
      cache_read_input_tokens: message.usage.cache_read_input_tokens ?? 0,
      cache_creation_input_tokens: message.usage.cache_creation_input_tokens ?? 0,
    },
  };
}

async function viaOpenAi() {
  const client = new OpenAI({ apiKey, baseURL, maxRetries: 0 });
  const params = {
    model,
    messages: [{ role: 'user', content: 'Read a.txt' }],
    tools: [{ type: 'function', function: { name: 'files__read', description: 'Reads a file', parameters: schema } }],
  };
  const completion = streamed
    ? await client.chat.completions.stream({ ...params, stream_options: { include_usage: true } }).finalChatCompletion()
    : await client.chat.completions.create(params);
  const message = completion.choices[0].message;
  return {
    text: message.content ?? '',
    calls: (message.tool_calls ?? []).map((c) => ({
      id: c.id,
      name: c.function.name,
      arguments: c.function.arguments.trim() === '' ? {} : JSON.parse(c.function.arguments),
    })),
    usage: {
      prompt_tokens: completion.usage?.prompt_tokens ?? 0,
      completion_tokens: completion.usage?.completion_tokens ?? 0,
      cached_tokens: completion.usage?.prompt_tokens_details?.cached_tokens ?? 0,
    },
  };
}

try {
  const read = service === 'anthropic' ? await viaAnthropic() : await viaOpenAi();
  process.stdout.write(JSON.stringify(read) + '\n');
} catch (error) {
  process.stderr.write(String(error?.message ?? error) + '\n');
  process.exit(1);
}
