// Reading what the command-line tools write: the JSON lines of the kept
// `claude` child, the one document of `claude -p --output-format json`, and
// the JSON lines of `codex exec --json`. Each gives the structured reply
// object, the tool's session id and the usage, or an error text that the
// caller turns into a model error. Malformed lines are skipped.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/model/backends/partial_json.hpp"
#include "qiv/model/client.hpp"

namespace qiv::model::cli {

struct ToolRunOutput {
  std::optional<std::string> session_id;  // Claude's session, Codex's thread
  Json reply;                             // the structured reply object as sent
  Usage usage;
};

using ReadResult = std::expected<ToolRunOutput, std::string>;

// Streams the "text" of the StructuredOutput call of one `claude` turn.
struct ClaudeStreamState {
  std::optional<std::uint64_t> index;
  std::string streamed;
  std::optional<PartialJsonText> extractor;
  bool foreign_tool = false;  // the model began another tool: nothing more is streamed

  // One inner stream event; `sink` may be null.
  void on_event(const Json& event, const TextSink* sink);
};

// A token count: a non-negative integer's low 32 bits, else 0.
std::uint32_t token_count(const Json& object, std::string_view key);

// A "result" object of the live child, or the whole output of `claude -p`.
[[nodiscard]] ReadResult claude_result_read(const Json& result);
[[nodiscard]] ReadResult claude_output_read(std::string_view output);
[[nodiscard]] ReadResult codex_events_read(std::string_view output);

}  // namespace qiv::model::cli
