/*
 * Turns the app server's JSON into typed values and builds the JSON a thread is started with. The
 * small lookups at the top treat a missing key and a value of the wrong type alike, so a bad field
 * is skipped or defaulted instead of raising an error. Rate limits arrive as one snapshot or as a
 * map of them, and both forms end in snapshot_read. Nothing is kept between calls.
 * codex_isolation_overrides is the function that can refuse, because a partial answer there would
 * leave a configured MCP server enabled.
 */
#include "qiv/model/cli/codex_app/records.hpp"

#include <algorithm>
#include <cmath>

#include "qiv/core/utf8.hpp"
#include "qiv/model/cli/command_lines.hpp"
#include "qiv/model/cli/output.hpp"

namespace qiv::model::cli {

namespace {

// The pointer refers into the given object, so it must not outlive it. A key holding JSON null
// gives a non-null pointer; callers that treat null as absent test for it themselves.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // A signed integer below zero counts as absent; without this test the conversion below would
  // turn -1 into a huge unsigned number.
  if (!value->is_number_unsigned() && value->get<std::int64_t>() < 0) return std::nullopt;
  return value->get<std::uint64_t>();
}

// The "primary" and "secondary" windows of one snapshot object.
std::optional<SubscriptionUsage> snapshot_read(const Json& snapshot, std::uint64_t now_ms) {
  if (!snapshot.is_object()) return std::nullopt;
  SubscriptionUsage usage{.account = "codex", .plan = string_member(snapshot, "planType"), .windows = {},
                          .limited = false, .reported_ms = now_ms};
  for (const char* key : {"primary", "secondary"}) {
    const Json* window = member(snapshot, key);
    const Json* used = window != nullptr ? member(*window, "usedPercent") : nullptr;
    // A window without a numeric percentage is dropped whole, even when its duration or reset time
    // is readable.
    if (used == nullptr || !used->is_number()) continue;
    UsageWindow w;
    // Rounding comes first, then the clamp: 49.5 gives 50, 150.4 gives 150 and then 100, and -3
    // gives 0.
    w.used_percent = std::clamp(std::round(used->get<double>()), 0.0, 100.0);
    if (const auto minutes = unsigned_member(*window, "windowDurationMins")) {
      w.minutes = static_cast<std::uint32_t>(*minutes);
    }
    w.resets_at = unsigned_member(*window, "resetsAt");
    usage.windows.push_back(std::move(w));
  }
  // A non-null reached type decides alone, whatever its value, even an empty string. The spend
  // flag is consulted when the type is absent or null, and counts when it is a boolean.
  if (const Json* reached = member(snapshot, "rateLimitReachedType"); reached != nullptr && !reached->is_null()) {
    usage.limited = true;
  } else if (const Json* spend = member(snapshot, "spendControlReached"); spend != nullptr && spend->is_boolean()) {
    usage.limited = spend->get<bool>();
  }
  return usage;
}

// The name becomes the middle part of a dotted key, "mcp_servers.NAME.enabled", so a dot inside it
// could not be told from a separator. Letters, digits, "_" and "-" pass.
bool mcp_name_accepted(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

std::vector<std::string> codex_model_efforts_read(const Json& efforts) {
  std::vector<std::string> out;
  if (!efforts.is_array()) return out;
  for (const auto& element : efforts) {
    if (auto effort = string_member(element, "reasoningEffort")) out.push_back(std::move(*effort));
  }
  return out;
}

std::optional<CodexModelEntry> codex_model_entry_read(const Json& entry) {
  // A boolean true hides the entry; the string "true" does not.
  if (const Json* hidden = member(entry, "hidden"); hidden != nullptr && hidden->is_boolean() && hidden->get<bool>()) {
    return std::nullopt;
  }
  // An empty string still counts as a "model", so "id" is tried when "model" is missing or not a
  // string.
  auto id = string_member(entry, "model");
  if (!id) id = string_member(entry, "id");
  if (!id) return std::nullopt;
  CodexModelEntry out{.id = *id, .display_name = string_member(entry, "displayName").value_or(*id), .efforts = {},
                      .default_effort = string_member(entry, "defaultReasoningEffort")};
  if (const Json* efforts = member(entry, "supportedReasoningEfforts")) out.efforts = codex_model_efforts_read(*efforts);
  return out;
}

void codex_model_entries_collect(std::vector<CodexModelEntry>& entries, const Json& data) {
  if (!data.is_array()) return;
  for (const auto& element : data) {
    if (auto entry = codex_model_entry_read(element)) entries.push_back(std::move(*entry));
  }
}

std::optional<SubscriptionUsage> codex_rate_limits_read(const Json& value, std::uint64_t now_ms) {
  const Json* by_id = member(value, "rateLimitsByLimitId");
  // A missing, malformed or empty map falls back to the single "rateLimits" snapshot, whose
  // windows carry no bucket.
  if (by_id == nullptr || !by_id->is_object() || by_id->empty()) {
    const Json* limits = member(value, "rateLimits");
    return limits != nullptr ? snapshot_read(*limits, now_ms) : std::nullopt;
  }
  SubscriptionUsage usage{.account = "codex", .plan = std::nullopt, .windows = {}, .limited = false,
                          .reported_ms = now_ms};
  for (const auto& [limit_id, limit] : by_id->items()) {
    auto read = snapshot_read(limit, now_ms);
    if (!read) continue;
    // The first limit that names a plan supplies it, while one limited entry is enough to mark the
    // whole report as limited.
    if (!usage.plan) usage.plan = std::move(read->plan);
    usage.limited = usage.limited || read->limited;
    // The bucket tells apart windows of different limits once they share one list; the map key
    // stands in when there is no "limitName".
    const std::string bucket = string_member(limit, "limitName").value_or(limit_id);
    for (auto& window : read->windows) {
      window.bucket = bucket;
      usage.windows.push_back(std::move(window));
    }
  }
  return usage;
}

Usage codex_token_usage_read(const Json& last) {
  if (!last.is_object()) return Usage{};
  return Usage{.prompt_tokens = token_count(last, "inputTokens"),
               .completion_tokens = token_count(last, "outputTokens"),
               .measured = true,
               .cached_tokens = token_count(last, "cachedInputTokens"),
               .cache_write_tokens = 0};
}

std::expected<Json, std::string> codex_isolation_overrides(const Json& config_read) {
  const Json* config = member(config_read, "config");
  if (config == nullptr || !config->is_object()) {
    return std::unexpected("config/read returned no configuration; use isolated exec");
  }
  Json overrides = Json::object();
  overrides["web_search"] = "disabled";
  for (const auto feature : kCodexOwnFeatures) overrides["features." + std::string(feature)] = false;
  const Json* servers = member(*config, "mcp_servers");
  // An absent or null server table means there is nothing to disable, so the feature overrides are
  // complete as they are.
  if (servers == nullptr || servers->is_null()) return overrides;
  if (!servers->is_object()) return std::unexpected("unsupported MCP configuration; use isolated exec");
  for (const auto& [name, server] : servers->items()) {
    // One unusable name refuses the whole configuration, since skipping it would leave that server
    // enabled.
    if (!mcp_name_accepted(name)) {
      return std::unexpected("unsupported MCP name in host-model configuration; use isolated exec");
    }
    overrides["mcp_servers." + name + ".enabled"] = false;
  }
  return overrides;
}

Json codex_thread_params(const std::filesystem::path& folder, const std::optional<std::string>& model) {
  Json params = Json::object();
  // A path may hold bytes that are not UTF-8, which a JSON string cannot carry, hence the
  // conversion.
  params["cwd"] = utf8::decode_lossy(folder.string());
  params["approvalPolicy"] = "never";
  params["sandbox"] = "read-only";
  if (model) params["model"] = *model;
  return params;
}

std::string rpc_error_message(const Json& error) {
  if (const auto message = string_member(error, "message")) return *message;
  // An error that is no object, or has no string "message", is shown whole: the JSON string "text"
  // keeps its quotes.
  return print_json(error);
}

}  // namespace qiv::model::cli
