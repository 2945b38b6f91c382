// The models the Codex tool offers, with their reasoning efforts, asked of
// its app server (an app server of its own for each call, ended again), for
// the tool's default home or for one model account.
//
//   auto options = codex_models_for(std::nullopt, stop);   // none on any failure
//
// Every non-empty listing is remembered process-wide (qiv/model/cli/
// model_spec.hpp): the default map replaced by a listing without an
// account, an account's map keyed "id:revision", so the Codex back end can
// check a chosen model and effort. A failed, empty or late listing leaves
// both maps as they were.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "qiv/model/accounts.hpp"
#include "qiv/model/backends/model_rows.hpp"
#include "qiv/model/cli/codex_app/records.hpp"
#include "qiv/model/limits.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::model {

struct CodexListingOptions {
  const Environment* env = nullptr;  // the process environment
  // One deadline for the whole call: start, handshake, every page, stop.
  std::chrono::milliseconds limit = kCodexModelsTimeout;
};

// An entry of "model/list" as the Models view offers it.
ModelOption codex_model_option(const cli::CodexModelEntry& entry);

// The listing and the account's e-mail ("account/read" with
// {"refreshToken": false}) through one app server each; none on any failure
// or when `stop` is requested, which ends the server at once.
std::optional<std::vector<ModelOption>> codex_app_server_models(const std::filesystem::path& program,
                                                                const std::optional<ModelAccount>& account,
                                                                std::stop_token stop,
                                                                const Environment& env = process_environment());
std::optional<std::string> codex_account_email(const std::filesystem::path& program,
                                               const std::optional<ModelAccount>& account, std::stop_token stop,
                                               const Environment& env = process_environment());

// The located `codex`'s listing under the limit, remembered when not empty;
// none when there is no tool, the account cannot be used (its use is
// counted for the whole call), or the listing fails, is empty or late.
std::optional<std::vector<ModelOption>> codex_models_for(const std::optional<ModelAccount>& account,
                                                         std::stop_token stop, const CodexListingOptions& options = {});
std::optional<std::vector<ModelOption>> codex_models(std::stop_token stop, const CodexListingOptions& options = {});

// The same, run on the calling thread to its end: for the Codex back end,
// which lists from a thread of its own when the map it needs is missing.
std::optional<std::vector<ModelOption>> codex_models_blocking(const Environment& env = process_environment());
std::optional<std::vector<ModelOption>> codex_models_for_blocking(const ModelAccount& account,
                                                                  const Environment& env = process_environment());

// Makes these the listing the Codex back end runs.
void codex_model_listing_install(const Environment& env = process_environment());

}  // namespace qiv::model
