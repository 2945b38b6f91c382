/*
 * Turns the JSON that the command-line tools print into a reply, a session id and token counts, or
 * into an error text. Small field readers treat a missing or wrongly typed member as absent, so
 * the code above them can look into nested objects without checking each level. While a Claude
 * turn runs, its stream events pass through a state object that sends reply text to a sink; the
 * final reply is read separately from the result object. Codex output is read in one pass over its
 * lines, and the outcome is decided after the last one.
 */
#include "qiv/model/cli/output.hpp"

#include "qiv/core/text.hpp"
#include "qiv/model/cli/errors.hpp"

namespace qiv::model::cli {

namespace {

// Returns a reference into `object`, or to a shared null when `object` is no object or lacks the
// key. The reference is valid only as long as `object` lives. Because null is itself no object,
// calls can be nested: a missing `error` makes its `message` absent too.
const Json& field(const Json& object, std::string_view key) {
  static const Json null;
  if (!object.is_object()) return null;
  const auto found = object.find(key);
  return found == object.end() ? null : *found;
}

std::optional<std::string> string_field(const Json& object, std::string_view key) {
  const Json& value = field(object, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// A non-negative integer may be held as signed or unsigned, so both forms are accepted. Negative
// numbers, fractions and other types give none.
std::optional<std::uint64_t> index_field(const Json& object, std::string_view key) {
  const Json& value = field(object, key);
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

// The cast keeps the low 32 bits: 4294967297 gives 1.
std::uint32_t token_count(const Json& object, std::string_view key) {
  const auto count = index_field(object, key);
  return count ? static_cast<std::uint32_t>(*count) : 0;
}

// A block start must come before its deltas, because it sets the index and creates the extractor
// that they need.
void ClaudeStreamState::on_event(const Json& event, const TextSink* sink) {
  const auto type = string_field(event, "type");
  if (type == "content_block_start") {
    const Json& block = field(event, "content_block");
    if (string_field(block, "type") != "tool_use") return;
    if (string_field(block, "name") == "StructuredOutput") {
      // The index may be absent. The comparison below treats two absent indexes as equal, so
      // events without an index still match each other.
      index = index_field(event, "index");
      extractor.emplace("text");
    } else {
      foreign_tool = true;
    }
    return;
  }
  if (type != "content_block_delta") return;
  const Json& delta = field(event, "delta");
  if (string_field(delta, "type") != "input_json_delta") return;
  // Only fragments of the chosen block may reach the extractor, since text from another block
  // would break into its partial JSON. Without a sink nothing is fed, and `streamed` stays empty.
  if (index_field(event, "index") != index || foreign_tool || sink == nullptr || !*sink || !extractor) return;
  const std::string fragment = string_field(delta, "partial_json").value_or("");
  std::string piece = extractor->feed(fragment);
  // A fragment can hold only keys or other fields, and then there is no text to pass on.
  if (piece.empty()) return;
  (*sink)(piece);
  streamed += piece;
}

ReadResult claude_result_read(const Json& result) {
  if (field(result, "is_error") == Json(true)) {
    const auto text = string_field(result, "result");
    // Trimming serves only the blank test; the text is returned with its spaces.
    if (text && !trim_unicode_whitespace(*text).empty()) return std::unexpected(*text);
    if (const auto subtype = string_field(result, "subtype")) {
      return std::unexpected("the CLI reported an error (" + *subtype + ")");
    }
    return std::unexpected(std::string("the CLI reported an error"));
  }
  ToolRunOutput out;
  // Only an object counts here. An array or a string falls through to parsing the `result` text.
  if (const Json& structured = field(result, "structured_output"); structured.is_object()) {
    out.reply = structured;
  } else {
    const auto text = string_field(result, "result");
    // A missing `result` is made into a parse error so that both failures share the branch below.
    auto parsed = text ? parse_json(*text) : std::unexpected(JsonParseError{});
    if (!parsed) return std::unexpected("reply was not structured: " + cli_error_detail(text.value_or("")));
    out.reply = std::move(*parsed);
  }
  const Json& usage = field(result, "usage");
  const std::uint32_t read = token_count(usage, "cache_read_input_tokens");
  const std::uint32_t write = token_count(usage, "cache_creation_input_tokens");
  // Claude's three input counts are added up: 20 written, 3 plain and 100 read give 123.
  out.usage.prompt_tokens = write + token_count(usage, "input_tokens") + read;
  out.usage.completion_tokens = token_count(usage, "output_tokens");
  out.usage.cached_tokens = read;
  out.usage.cache_write_tokens = write;
  out.usage.measured = true;
  out.session_id = string_field(result, "session_id");
  return out;
}

ReadResult claude_output_read(std::string_view output) {
  auto parsed = parse_json(trim_unicode_whitespace(output));
  if (!parsed) return std::unexpected("unexpected output: " + cli_error_detail(output));
  return claude_result_read(*parsed);
}

// Later events replace what earlier ones stored, so the last agent message and the last turn's
// usage count.
ReadResult codex_events_read(std::string_view output) {
  std::optional<std::string> failure;
  std::optional<std::string> thread;
  std::optional<std::string> message;
  Usage usage;
  std::size_t start = 0;
  while (start < output.size()) {
    auto feed = output.find('\n', start);
    std::string_view line = output.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
    start = feed == std::string_view::npos ? output.size() : feed + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto event = parse_json(line);
    if (!event) continue;
    const auto type = string_field(*event, "type");
    if (type == "error") {
      // An error does not end the reading, because a reply may still follow it. It is used only
      // when no message is left at the end.
      failure = string_field(*event, "message");
    } else if (type == "turn.failed") {
      failure = string_field(field(*event, "error"), "message");
    } else if (type == "thread.started") {
      thread = string_field(*event, "thread_id");
    } else if (type == "item.completed") {
      const Json& item = field(*event, "item");
      // An agent message without text clears the one before it.
      if (string_field(item, "type") == "agent_message") message = string_field(item, "text");
    } else if (type == "turn.completed") {
      const Json& counts = field(*event, "usage");
      // Reasoning tokens are added to the output: 10 and 5 give 15. The cached count is stored
      // beside the input count and not added to it.
      usage = Usage{.prompt_tokens = token_count(counts, "input_tokens"),
                    .completion_tokens = token_count(counts, "output_tokens") +
                                         token_count(counts, "reasoning_output_tokens"),
                    .measured = true,
                    .cached_tokens = token_count(counts, "cached_input_tokens"),
                    .cache_write_tokens = 0};
    }
  }
  if (!message) {
    if (failure) return std::unexpected(*failure);
    return std::unexpected("no reply: " + cli_error_detail(output));
  }
  auto parsed = parse_json(trim_unicode_whitespace(*message));
  if (!parsed) return std::unexpected("reply was not structured: " + cli_error_detail(*message));
  return ToolRunOutput{thread, std::move(*parsed), usage};
}

}  // namespace qiv::model::cli
