// The plugin registry of one engine: the person's plugins (MCP servers) with
// their running servers, kept in plugins.json in the store root, and the
// person's marketplace choices, kept in marketplace.json beside it.
//
//   auto registry = PluginRegistry::load(store_root, tools::mcp_plugin_connector());
//   engine->set_plugins(registry);                       // running plugins join every turn
//   auto status = registry->add(spec, engine->own_namespaces());
//   registry->restart("docs");  registry->remove("docs");
//
// Loading starts every plugin in file order, one after another; a plugin
// that fails to start is kept with its error. Adding checks the name (1 to
// 40 of a-z, 0-9, - and _; not a namespace of the app's own tools; not
// taken), starts the server with no lock held, then checks again and writes
// plugins.json. Removing and restarting find plugins by name; restarting
// does not write the file. Each of these may block for the start-up exchange
// (20 s per request): asynchronous callers run them on a thread of their own.
//
// plugins.json is written whole (two-space indent, final line feed), every
// other top-level key kept in its place; an element skipped at load is
// written back unchanged after the plugins; a file that no longer parses is
// set aside (plugins.json.bad-N) with a warning rather than overwritten.
// A relative command or argument that names a file below the registry folder
// becomes that file's full path; ".", ".." and folders stay as written.
//
// Entries and marketplace choices sit behind readers-writer locks of their
// own. A client is never released while the entries' lock is held: the last
// handle going ends its server (a kill and a wait), so handles are moved out
// and dropped after unlocking.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/runtime_error.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/runtime/limits.hpp"
#include "qiv/runtime/plugins/plugin_spec.hpp"

namespace qiv::runtime {

struct PluginStatus {
  std::string name;
  std::string command;  // as written
  std::vector<std::string> args;
  std::vector<std::string> env_keys;  // the values are never reported
  bool running = false;
  std::vector<std::string> tools;  // full action names
  std::optional<std::string> error;

  // {name, command, args, env_keys, running, tools, error (null when none)}
  Json to_json() const;
};

struct MarketplacePlugin {
  std::string id;
  Timestamp added_at;

  // {id, added_at (nine integers)}
  Json to_json() const;
  friend bool operator==(const MarketplacePlugin&, const MarketplacePlugin&) = default;
};

// The contents of marketplace.json.
struct MarketplaceFile {
  std::uint16_t schema_version = 1;
  std::vector<MarketplacePlugin> plugins;
};

class PluginRegistry final : public PluginSet {
 public:
  // Reads plugins.json and marketplace.json in `folder` and starts every
  // plugin. Never fails: problems are logged (qiv_runtime::plugins).
  static std::shared_ptr<PluginRegistry> load(std::filesystem::path folder, PluginConnector connector,
                                              std::chrono::milliseconds limit = kPluginStartLimit);

  std::vector<PluginStatus> list() const;
  [[nodiscard]] std::expected<PluginStatus, RuntimeError> add(PluginSpec spec, const std::vector<std::string>& taken);
  [[nodiscard]] std::expected<void, RuntimeError> remove(std::string_view name);
  [[nodiscard]] std::expected<PluginStatus, RuntimeError> restart(std::string_view name);
  // Every entry with a client, in registry order (a stopped server's too).
  std::vector<std::shared_ptr<ToolAdapter>> running_adapters() const;

  // PluginSet.
  std::vector<std::string> names() const override;
  std::vector<std::shared_ptr<ToolAdapter>> adapters(std::optional<std::string_view> project) const override;

  // Marketplace choices: identifiers the person picked, only recorded.
  std::vector<MarketplacePlugin> marketplace_choices() const;
  [[nodiscard]] std::expected<MarketplacePlugin, RuntimeError> marketplace_choices_update(std::string_view id);
  [[nodiscard]] std::expected<void, RuntimeError> marketplace_choice_remove(std::string_view id);

  const std::filesystem::path& folder() const { return folder_; }

  // Runs between a start and the second look under the lock in add and
  // restart (tests make two adds meet there).
  void set_after_start_hook(std::function<void(std::string_view name)> hook) { after_start_ = std::move(hook); }

  struct Entry {
    PluginSpec spec;
    std::optional<std::string> error;
    std::shared_ptr<PluginClient> client;
  };

 private:
  PluginRegistry(std::filesystem::path folder, PluginConnector connector, std::chrono::milliseconds limit);

  [[nodiscard]] std::expected<std::shared_ptr<PluginClient>, std::string> start_plugin(const PluginSpec& spec) const;
  // Writes plugins.json; the caller holds the entries' write lock.
  [[nodiscard]] std::expected<void, RuntimeError> save_locked() const;
  [[nodiscard]] std::expected<void, RuntimeError> save_marketplace(const MarketplaceFile& file) const;
  void load_marketplace();

  std::filesystem::path folder_;
  PluginConnector connector_;
  std::chrono::milliseconds limit_;
  std::function<void(std::string_view)> after_start_;

  mutable std::shared_mutex entries_mutex_;
  std::vector<Entry> entries_;
  std::vector<Json> skipped_;  // elements of plugins.json not read at load, kept as they were

  mutable std::shared_mutex marketplace_mutex_;
  std::variant<MarketplaceFile, std::string> marketplace_;  // the file, or why it cannot be used
};

// "docs" stays "docs"; "./server.js" and "server.js" (argument mode, holding
// "/" or ".") become "<folder>/server.js" when that names a file there.
std::string plugin_path_resolve(const std::filesystem::path& folder, const std::string& value, bool argument);

// The status of one entry as the registry reports it.
PluginStatus plugin_status_of(const PluginRegistry::Entry& entry);

}  // namespace qiv::runtime
