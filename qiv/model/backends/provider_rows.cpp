/*
 * Builds the rows that tell, for each model provider, whether it is ready, which models it offers
 * and what would fix it. api_key_provider_rows takes its sources from the context or from
 * program-wide defaults, runs the slow lookups side by side, and joins them before laying out the
 * provider rows in a fixed order. Account rows come after, because they start from the provider
 * rows, and retired entries are dropped at the end. The catalog behind the command-line tools and
 * accounts is one shared, mutex-guarded slot that may be empty.
 */
#include "qiv/model/backends/provider_rows.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/model/backends/cli_tools.hpp"
#include "qiv/model/backends/ollama.hpp"
#include "qiv/model/backends/retry.hpp"
#include "qiv/model/limits.hpp"

namespace qiv::model {

namespace {

struct InstalledSource {
  std::mutex mutex;
  std::shared_ptr<const ModelCatalogSource> source;
};

// A function-local static is created on first use, and the language makes that thread-safe, so the
// slot also works for code that runs before main.
InstalledSource& installed_source() {
  static InstalledSource value;
  return value;
}

// Until the model catalog is installed: whether each tool is installed, and
// nothing about its sign-in or accounts.
class LocatedTools final : public ModelCatalogSource {
 public:
  // Keeps a reference, so the environment must outlive this object.
  explicit LocatedTools(const Environment& env) : env_(env) {}
  CliState cli_status(CliTool tool, std::stop_token) const override {
    CliState state{.tool = tool};
    state.installed = cli_tool_locate(tool, env_).has_value();
    state.detail =
        state.installed ? "sign-in not checked" : "not installed (" + std::string(cli_install_command(tool)) + ")";
    return state;
  }
  // nullopt means not known, which makes cli_provider_descriptor use the built-in options; those
  // are empty here too, so the tool rows list no models.
  std::optional<std::vector<ModelOption>> codex_model_options(std::stop_token) const override { return std::nullopt; }
  std::vector<ModelOption> builtin_options(CliTool) const override { return {}; }
  // An empty list is a success, so the account step is skipped without a warning.
  std::expected<std::vector<ModelAccount>, std::string> accounts_list() const override {
    return std::vector<ModelAccount>{};
  }
  std::optional<Backend> account_row(const ModelAccount&, const std::optional<Backend>&,
                                     std::stop_token) const override {
    return std::nullopt;
  }

 private:
  const Environment& env_;
};

struct ApiKeyProvider {
  std::string_view provider;
  std::string_view label;
  std::string_view variable;
  std::string_view default_model;
};

// The order here is the order of the rows. The default model is the only one such a row lists,
// with or without a key.
constexpr ApiKeyProvider kApiKeyProviders[] = {
    {"anthropic", "Anthropic API", "ANTHROPIC_API_KEY", "claude-sonnet-5-5"},
    {"openai", "OpenAI API", "OPENAI_API_KEY", "gpt-5"},
};

// A server that runs but has no models is not marked ready, and its fix is to pull one; an error
// gets the serve command as its fix and its own text as the detail.
Backend ollama_row(const std::expected<std::vector<std::string>, std::string>& status) {
  Backend row{.provider = "ollama", .label = "Ollama", .kind = BackendKind::local};
  if (!status) {
    row.detail = status.error();
    row.fix = std::string(kOllamaServe);
  } else if (status->empty()) {
    row.detail = "running, no models pulled";
    row.fix = "ollama pull " + std::string(kOllamaDefaultModel);
  } else {
    row.ready = true;
    row.detail = "running";
    row.models = *status;
  }
  return row;
}

Backend opencode_go_row(const ProviderRowsContext& context, const Environment& env, const OpenCodeGoModelList& list,
                        std::stop_token stop) {
  Backend row{.provider = "opencode-go", .label = "OpenCode Go", .kind = BackendKind::api};
  // The key is checked first, so without one no model list is asked for, although the list request
  // itself needs none.
  if (!api_key_present(env, "OPENCODE_GO_API_KEY", context.saved)) {
    row.detail = "No key";
    return row;
  }
  auto models = list.models(std::move(stop));
  if (!models) {
    row.detail = models.error();
  } else if (models->empty()) {
    row.detail = "No supported models";
  } else {
    row.ready = true;
    // A key is known to be present at this point, so one that is not in the environment is the
    // saved one.
    row.detail = api_key_in_environment(env, "OPENCODE_GO_API_KEY") ? "Environment key set" : "Key saved";
    row.models = std::move(*models);
  }
  return row;
}

// Rows that wait on a tool or an endpoint: those of a subscription or an
// endpoint provider.
bool account_row_waits(const Backend& provider_row) {
  return provider_row.kind == BackendKind::subscription || provider_row.kind == BackendKind::endpoint;
}

// The accounts' rows, after the provider rows they start from.
std::vector<Backend> account_rows(const ModelCatalogSource& catalog, const std::vector<ModelAccount>& accounts,
                                  const std::vector<Backend>& provider_rows, std::stop_token stop) {
  // Only the calling thread touches `rows`; workers leave their results in `finished`. Rows that
  // waited therefore come in the order they finished, and may follow the row of a later account
  // that needed no waiting.
  std::vector<Backend> rows;
  std::mutex mutex;
  std::condition_variable finished_changed;
  std::deque<std::optional<Backend>> finished;
  std::size_t running = 0;
  // Declared last so that it is destroyed first: the jthreads join while the mutex, the condition
  // variable and the queue they use still exist.
  std::vector<std::jthread> works;
  // Takes what has finished, then waits while `busy` holds.
  auto collect_while = [&](auto busy) {
    std::unique_lock lock(mutex);
    while (true) {
      while (!finished.empty()) {
        if (finished.front()) rows.push_back(std::move(*finished.front()));
        finished.pop_front();
      }
      if (!busy()) return;
      finished_changed.wait(lock);
    }
  };
  for (const ModelAccount& account : accounts) {
    const auto found = std::ranges::find(provider_rows, account.provider, &Backend::provider);
    // An account whose provider has no row is left out, as there is nothing to start from.
    if (found == provider_rows.end()) continue;
    std::optional<Backend> source = *found;
    if (!account_row_waits(*found)) {
      auto row = catalog.account_row(account, source, stop);
      std::lock_guard lock(mutex);
      if (row) rows.push_back(std::move(*row));
      continue;
    }
    // Waits for a free slot. Only this thread raises `running`, so between this check and the
    // increment below it can only fall, and the limit holds.
    collect_while([&] { return running >= kAccountRowConcurrency; });
    {
      std::lock_guard lock(mutex);
      ++running;
    }
    // `source` dies with this loop iteration, so it is moved into the thread. The account is an
    // element of the caller's vector, which outlives the join, and can be held by reference.
    works.emplace_back([&, &account = account, source = std::move(source)] {
      auto row = catalog.account_row(account, source, stop);
      std::lock_guard lock(mutex);
      finished.push_back(std::move(row));
      --running;
      finished_changed.notify_all();
    });
  }
  collect_while([&] { return running > 0; });
  return rows;
}

}  // namespace

// Passing null empties the slot, and rows are then built from LocatedTools again.
void set_model_catalog_source(std::shared_ptr<const ModelCatalogSource> source) {
  auto& slot = installed_source();
  std::lock_guard lock(slot.mutex);
  slot.source = std::move(source);
}

// Returns a shared pointer of the caller's own, so a source replaced by another thread stays alive
// until its current users are done. Null when nothing is installed.
std::shared_ptr<const ModelCatalogSource> model_catalog_source() {
  auto& slot = installed_source();
  std::lock_guard lock(slot.mutex);
  return slot.source;
}

Backend cli_provider_descriptor(const CliState& state, const std::optional<std::vector<ModelOption>>& options,
                                const std::vector<ModelOption>& builtin) {
  Backend row{.provider = std::string(cli_tool_name(state.tool)),
              .label = std::string(cli_tool_label(state.tool)),
              .identity = state.identity,
              .kind = BackendKind::subscription,
              .ready = state.installed && state.signed_in,
              .detail = state.detail};
  // Only the next step is named: a tool that is neither installed nor signed in says "install"
  // first. A ready row gets neither fix nor step.
  if (!state.installed) {
    row.fix = std::string(cli_install_command(state.tool));
    row.step = "install";
  } else if (!state.signed_in) {
    row.fix = std::string(cli_sign_in_command(state.tool));
    row.step = "sign_in";
  }
  // An options list that is present but empty is kept as it is; the built-in one serves only when
  // there is none. `models` repeats the ids in the same order.
  row.model_options = options.value_or(builtin);
  for (const auto& option : row.model_options) row.models.push_back(option.id);
  return row;
}

std::vector<Backend> api_key_provider_rows(const ProviderRowsContext& context, std::stop_token stop) {
  const Environment& env = context.env ? *context.env : process_environment();
  const auto& go_list = context.opencode_go ? *context.opencode_go : opencode_go_model_list();
  const auto& endpoint_lists = context.endpoint_lists ? *context.endpoint_lists : endpoint_model_lists();
  std::shared_ptr<const ModelCatalogSource> catalog = context.catalog ? context.catalog : model_catalog_source();
  if (!catalog) catalog = std::make_shared<LocatedTools>(env);

  // 1-2: the endpoints, then every slow piece at once.
  const std::vector<NamedEndpoint> endpoints = named_endpoints_all(env);
  // Starts as an error because a default value would be an empty list, which ollama_row reads as
  // running with no models pulled.
  std::expected<std::vector<std::string>, std::string> ollama = std::unexpected(std::string());
  CliState claude;
  CliState codex;
  std::optional<std::vector<ModelOption>> codex_options;
  // Sized before the threads start, so each one writes its own element without a lock and the
  // storage never moves.
  std::vector<Backend> endpoint_rows(endpoints.size());
  {
    // Leaving this block joins the threads, so the results can be read below without locks, and
    // the wait is about that of the slowest piece, not the sum. The lambdas take no token from
    // their jthread; cancelling works through `stop` alone.
    std::vector<std::jthread> pieces;
    pieces.emplace_back([&] { ollama = ollama_status(env, stop, context.ollama_timeout); });
    pieces.emplace_back([&] { claude = catalog->cli_status(CliTool::claude, stop); });
    pieces.emplace_back([&] { codex = catalog->cli_status(CliTool::codex, stop); });
    pieces.emplace_back([&] { codex_options = catalog->codex_model_options(stop); });
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      // `i` is copied because the loop goes on changing it while the thread runs.
      pieces.emplace_back([&, i] { endpoint_rows[i] = endpoint_lists.row(endpoints[i], stop, env, context.saved); });
    }
  }

  // 3-7: the rows in their fixed order.
  std::vector<Backend> rows;
  // Claude has no fetched options, so its row always shows the built-in ones; the Codex row
  // prefers the fetched list.
  rows.push_back(cli_provider_descriptor(claude, std::nullopt, catalog->builtin_options(CliTool::claude)));
  rows.push_back(cli_provider_descriptor(codex, codex_options, catalog->builtin_options(CliTool::codex)));
  rows.push_back(ollama_row(ollama));
  for (const auto& p : kApiKeyProviders) {
    const bool present = api_key_present(env, p.variable, context.saved);
    rows.push_back(Backend{.provider = std::string(p.provider),
                           .label = std::string(p.label),
                           .kind = BackendKind::api,
                           .ready = present,
                           .detail = present ? "key set" : "no key",
                           .models = {std::string(p.default_model)}});
  }
  rows.push_back(opencode_go_row(context, env, go_list, stop));
  // These keep the order of `endpoints`, whichever lookup finished first.
  for (auto& row : endpoint_rows) rows.push_back(std::move(row));

  // 8: the accounts. Rows that wait on a tool or an endpoint run at most
  // four at a time and are taken as they finish; the others need no
  // waiting and are made at once, in account order.
  auto accounts = catalog->accounts_list();
  // A failed listing costs only the account rows; the provider rows are still returned.
  if (!accounts) {
    log::warn("qiv_model::catalog", "model accounts could not be listed", {{"error", accounts.error()}});
  } else if (!accounts->empty()) {
    // account_rows reads `rows` by reference but returns a finished vector before the first push,
    // so growing `rows` here cannot disturb it.
    for (auto& row : account_rows(*catalog, *accounts, rows, stop)) rows.push_back(std::move(row));
  }

  // 9
  drop_retired(rows);
  return rows;
}

}  // namespace qiv::model
