/*
 * Splits a model spec such as "sonnet@high" into model and effort, and refuses an effort the tool
 * or the model does not offer. Claude efforts are checked against a fixed list, while Codex
 * efforts are also checked against tables of advertised models, one general and one for each
 * account revision. When the needed table is absent, the parser runs the registered listing, which
 * reports success as a bool and is expected to have stored its models in the table by then. The
 * tables are shared by the whole process and guarded by separate locks, and no lock is held while
 * a listing runs.
 */
#include "qiv/model/cli/model_spec.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>

#include "qiv/core/text.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv::model::cli {

namespace {

// The order is seen by users: error texts join the efforts as they stand here.
constexpr std::array<std::string_view, 5> kClaudeEfforts = {"low", "medium", "high", "xhigh", "max"};
constexpr std::array<std::string_view, 6> kCodexEfforts = {"low", "medium", "high", "xhigh", "max", "ultra"};

// Each mutex guards the member below it. No function here holds two at once, so there is no lock
// order to keep.
struct Tables {
  std::mutex listing_mutex;
  CodexModelListing listing;
  std::mutex table_mutex;
  // Empty means not listed yet, which differs from a listed table without models: the first makes
  // the parser run a listing, the second does not.
  std::optional<CodexModelMap> table;
  std::mutex account_mutex;
  std::map<std::string, CodexModelMap> accounts;
};

Tables& tables() {
  // Built on first use, and the language makes that safe when several threads come at once.
  static Tables t;
  return t;
}

// Returns a copy so that the lock is released before the functions in it are called, as they can
// run for long.
CodexModelListing listing() {
  std::lock_guard lock(tables().listing_mutex);
  return tables().listing;
}

// Runs a listing on a thread of its own and waits for it: the listing may
// drive its own event loop, which must not run on the caller's thread.
bool run_listing(const std::function<bool()>& list) {
  if (!list) return false;
  bool listed = false;
  {
    // The lambda refers to list and listed on this stack, so the thread must end before this
    // function does, and before listed is read.
    Thread thread = spawn("qiv-codex-models", [&](std::stop_token) { listed = list(); });
  }  // joined here
  return listed;
}

}  // namespace

// The span points at arrays that live as long as the program, so callers may keep it.
std::span<const std::string_view> cli_efforts(CliTool tool) {
  if (tool == CliTool::claude) return kClaudeEfforts;
  return kCodexEfforts;
}

std::string_view cli_default_model(CliTool tool) { return tool == CliTool::claude ? "sonnet" : "default"; }

void set_codex_model_listing(CodexModelListing l) {
  std::lock_guard lock(tables().listing_mutex);
  tables().listing = std::move(l);
}

void codex_model_table_replace(CodexModelMap models) {
  std::lock_guard lock(tables().table_mutex);
  tables().table = std::move(models);
}

std::optional<CodexModelMap> codex_model_table() {
  std::lock_guard lock(tables().table_mutex);
  return tables().table;
}

// The revision is part of the key, so a changed account misses its old entry and is listed afresh:
// id "a" at revision 3 gives "a:3". Old entries stay until the tables are cleared.
std::string codex_account_model_key(const ModelAccount& account) {
  return account.id + ":" + std::to_string(account.revision);
}

void codex_account_model_table_put(const ModelAccount& account, CodexModelMap models) {
  std::lock_guard lock(tables().account_mutex);
  tables().accounts[codex_account_model_key(account)] = std::move(models);
}

// Gives a copy, which stays valid if another thread replaces or clears the entry.
std::optional<CodexModelMap> codex_account_model_table(std::string_view key) {
  std::lock_guard lock(tables().account_mutex);
  const auto found = tables().accounts.find(std::string(key));
  if (found == tables().accounts.end()) return std::nullopt;
  return found->second;
}

// The first lock is dropped before the second is taken, so a reader may briefly see one table
// cleared and the other not. The registered listing is kept.
void codex_model_tables_clear() {
  {
    std::lock_guard lock(tables().table_mutex);
    tables().table.reset();
  }
  std::lock_guard lock(tables().account_mutex);
  tables().accounts.clear();
}

std::expected<CliModelSpec, ModelError> cli_model_spec_parse(CliTool tool, std::string_view spec,
                                                             const std::optional<ModelAccount>& account) {
  const std::string_view text = trim_unicode_whitespace(spec);
  // The last "@" splits, so "a@b@high" means model "a@b" with effort "high".
  const auto at = text.rfind('@');
  // Without an effort nothing is checked: the trimmed text is taken as the model, even when it is
  // empty.
  if (at == std::string_view::npos) return CliModelSpec{std::string(text), std::nullopt};
  const std::string model(text.substr(0, at));
  const std::string effort(text.substr(at + 1));
  const auto efforts = cli_efforts(tool);
  const std::string tool_name(cli_tool_name(tool));
  // "@high", "sonnet@" and an effort unknown to the tool all end here with the same message. For
  // Codex this is a first sieve, and the model's own list decides below.
  if (model.empty() || effort.empty() || std::find(efforts.begin(), efforts.end(), effort) == efforts.end()) {
    return std::unexpected(
        provider_error(tool_name, "effort `" + effort + "` is unavailable; choose " + join_texts(efforts, ", ")));
  }
  // The model name itself is not checked for Claude.
  if (tool == CliTool::claude) return CliModelSpec{model, effort};

  if (account) {
    const std::string key = codex_account_model_key(*account);
    auto models = codex_account_model_table(key);
    if (!models) {
      const auto list = listing().for_account;
      const ModelAccount copy = *account;
      if (!list || !run_listing([&] { return list(copy); })) {
        return std::unexpected(provider_error("codex", "Could not verify this account's models. Retry in Models."));
      }
      // The listing returns just a bool, so its models are fetched from the table. If it stored
      // none under this key, the refusal below applies.
      models = codex_account_model_table(key);
    }
    if (models) {
      const auto found = models->find(model);
      if (found != models->end() &&
          std::find(found->second.begin(), found->second.end(), effort) != found->second.end()) {
        return CliModelSpec{model, effort};
      }
    }
    return std::unexpected(provider_error("codex", "This account did not advertise that model and effort."));
  }

  // An existing table is trusted as it is, so an unknown model does not cause a new listing.
  if (!codex_model_table() && !run_listing(listing().without_account)) {
    return std::unexpected(
        provider_error("codex", "could not verify that effort for this Codex model; list models and try again"));
  }
  std::lock_guard lock(tables().table_mutex);
  // Checked again because the lock was free since the test above, and another thread may have
  // cleared the table meanwhile.
  if (tables().table) {
    const auto found = tables().table->find(model);
    if (found != tables().table->end()) {
      if (std::find(found->second.begin(), found->second.end(), effort) != found->second.end()) {
        return CliModelSpec{model, effort};
      }
      // Names the efforts of this model, which may be fewer than the tool's whole list.
      return std::unexpected(provider_error("codex", "effort `" + effort + "` is unavailable for `" + model +
                                                         "`; choose " + join_texts(found->second, ", ")));
    }
  }
  return std::unexpected(provider_error("codex", "Codex did not advertise model `" + model + "`"));
}

std::string cli_model_display_name(CliTool tool, std::string_view id) {
  if (id == "default") return "Default";
  if (tool == CliTool::claude) {
    if (id == "opus") return "Opus";
    if (id == "fable") return "Fable";
    if (id == "sonnet") return "Sonnet";
  }
  // Raises the first character of each piece between dashes and keeps the dashes: "gpt-5-codex"
  // becomes "Gpt-5-Codex".
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto dash = id.find('-', start);
    const std::string_view piece = id.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    // A doubled, leading or trailing dash gives an empty piece, for which substr(1) below would
    // throw.
    if (!piece.empty()) {
      // The first character: a lead byte and its continuation bytes.
      std::size_t first = 1;
      while (first < piece.size() && utf8::is_continuation_byte(piece[first])) ++first;
      // The whole first character is passed on, not its first byte, so a letter of several bytes
      // is not split.
      out += to_upper_full(piece.substr(0, first));
      out += piece.substr(first);
    }
    if (dash == std::string_view::npos) break;
    out += '-';
    start = dash + 1;
  }
  return out;
}

}  // namespace qiv::model::cli
