// The model choice of a command-line client: a model name, optionally "@"
// and a reasoning effort, checked against the tool's efforts and, for Codex
// with an effort, against the models Codex advertises.
//
//   auto spec = QIV_TRY(cli_model_spec_parse(CliTool::claude, "opus@high", std::nullopt));
//   // spec.model "opus", spec.effort "high"
//
// The Codex check may list the Codex models first: that blocks the caller
// on a thread of its own, so clients are never built on I/O threads or
// under a lock.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/model/accounts.hpp"
#include "qiv/model/error.hpp"

namespace qiv::model::cli {

struct CliModelSpec {
  std::string model;                  // as given; may be blank (the client fills its default)
  std::optional<std::string> effort;  // already checked
  friend bool operator==(const CliModelSpec&, const CliModelSpec&) = default;
};

// "low", "medium", "high", "xhigh", "max" (and "ultra" for Codex).
std::span<const std::string_view> cli_efforts(CliTool tool);
// "sonnet" for Claude, "default" for Codex.
std::string_view cli_default_model(CliTool tool);

// Codex model id -> the reasoning efforts it supports.
using CodexModelMap = std::map<std::string, std::vector<std::string>>;

// The Codex model listing the catalog runs (through the app server). Each
// fills the tables below and answers whether a list was obtained. Installed
// by the catalog; with none installed every listing fails.
struct CodexModelListing {
  std::function<bool()> without_account{};
  std::function<bool(const ModelAccount& account)> for_account{};
};
void set_codex_model_listing(CodexModelListing listing);

// The process-wide tables: the listing without an account replaces the
// first as a whole; an account's listing fills its entry, keyed
// "{id}:{revision}".
void codex_model_table_replace(CodexModelMap models);
std::optional<CodexModelMap> codex_model_table();
void codex_account_model_table_put(const ModelAccount& account, CodexModelMap models);
std::string codex_account_model_key(const ModelAccount& account);
// The map kept under an account key, or none.
std::optional<CodexModelMap> codex_account_model_table(std::string_view key);
// Forgets both tables (tests).
void codex_model_tables_clear();

[[nodiscard]] std::expected<CliModelSpec, ModelError> cli_model_spec_parse(CliTool tool, std::string_view spec,
                                                                           const std::optional<ModelAccount>& account);

// The name shown for a model: "Opus", "Sonnet", "Default", or each
// "-"-separated piece with its first character upper-cased.
std::string cli_model_display_name(CliTool tool, std::string_view id);

}  // namespace qiv::model::cli
