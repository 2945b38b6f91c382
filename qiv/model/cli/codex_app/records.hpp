// What the Codex app server says and is told, as small readers and builders
// over JSON values: model-list entries, rate limits, token usage, the
// configuration overrides that keep a thread away from the host's tools,
// the thread params and the text of a JSON-RPC error. Readers are lenient:
// a field of the wrong type counts as absent; they never fail.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/model/cli/model_spec.hpp"
#include "qiv/model/client.hpp"
#include "qiv/model/usage_table.hpp"

namespace qiv::model::cli {

// One model of a "model/list" page.
struct CodexModelEntry {
  std::string id;
  std::string display_name;
  std::vector<std::string> efforts;  // in the order given
  std::optional<std::string> default_effort;
  friend bool operator==(const CodexModelEntry&, const CodexModelEntry&) = default;
};

// None for a hidden entry ("hidden": true) and for one without a string
// "model" or "id".
std::optional<CodexModelEntry> codex_model_entry_read(const Json& entry);
// The string "reasoningEffort" of each element of the array, in order.
std::vector<std::string> codex_model_efforts_read(const Json& efforts);
// Appends the entries of a page's "data" array that read.
void codex_model_entries_collect(std::vector<CodexModelEntry>& entries, const Json& data);

// The usage report of an "account/rateLimits/read" result or of the params
// of "account/rateLimits/updated", keyed "codex"; none when no limit reads.
std::optional<SubscriptionUsage> codex_rate_limits_read(const Json& value, std::uint64_t now_ms);
// tokenUsage.last of "thread/tokenUsage/updated": null or absent gives the
// zero, unmeasured usage.
Usage codex_token_usage_read(const Json& last);

// The overrides every thread carries so it reaches no tool of its own: web
// search and Codex's own features off, each configured MCP server disabled.
// Fails with a text ending "use isolated exec" when the configuration of a
// "config/read" result cannot be expressed that way.
[[nodiscard]] std::expected<Json, std::string> codex_isolation_overrides(const Json& config_read);

// {"cwd", "approvalPolicy": "never", "sandbox": "read-only"} and "model"
// last when given.
Json codex_thread_params(const std::filesystem::path& folder, const std::optional<std::string>& model);

// The "message" of a JSON-RPC error when it is a string, else the error's
// compact JSON ("null" for null).
std::string rpc_error_message(const Json& error);

}  // namespace qiv::model::cli
