/*
 * Keeps the configured plugins and their servers in step with plugins.json, and the marketplace
 * choices with marketplace.json. Loading starts a server for each usable entry and keeps the ones
 * that fail, with their error. Later changes start servers with no lock held, then take
 * entries_mutex_ and look again, because the list may have changed meanwhile. Client handles to be
 * dropped are collected and released after the lock. Marketplace choices have their own mutex and
 * are saved before the copy in memory changes.
 */
#include "qiv/runtime/plugins/registry.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include "qiv/core/log.hpp"
#include "qiv/core/owned_file.hpp"
#include "qiv/core/text.hpp"
#include "qiv/runtime/limits.hpp"

namespace qiv::runtime {

namespace {

constexpr std::string_view kLog = "qiv_runtime::plugins";

namespace fs = std::filesystem;

// 1 to `most` bytes, each a-z, 0-9 or one of `others`.
bool short_name(std::string_view text, std::size_t most, std::string_view others) {
  if (text.empty() || text.size() > most) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || others.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The two alphabets differ: "docs.search" fails as a plugin name but passes as a marketplace id,
// and "my_docs" does the reverse.
bool plugin_name_ok(std::string_view name) { return short_name(name, 40, "-_"); }
bool marketplace_id_ok(std::string_view id) { return short_name(id, 120, "-."); }

RuntimeError message(std::string text) { return RuntimeError::plugin(std::move(text)); }
RuntimeError file_error(const FileError& e) { return RuntimeError::io(e.full_text()); }

// The folder is made first so that there is a place to write to. `lock` lives until the return, so
// it covers the whole write.
std::expected<void, RuntimeError> write_locked(const fs::path& path, const std::string& text) {
  if (auto folder = make_private_folder(path.parent_path()); !folder) return std::unexpected(file_error(folder.error()));
  auto lock = FileLock::acquire(lock_path_for(path));
  if (!lock) return std::unexpected(file_error(lock.error()));
  if (auto written = write_file_whole(path, text); !written) return std::unexpected(file_error(written.error()));
  return {};
}

// Releases client handles after the caller let go of its lock.
using Released = std::vector<std::shared_ptr<PluginClient>>;

// The marketplace file in its object or array form; key order free, a key
// given twice refused.
std::expected<MarketplaceFile, std::string> read_marketplace(std::string_view text);

// Finds a field by position in the array form and by name in the object form: in [1, []] index 0
// is `schema_version` and index 1 is `plugins`. Array elements past the expected ones are ignored.
std::expected<Json, std::string> field_of(const Json& value, std::size_t index, const char* key) {
  if (value.is_array()) {
    if (index >= value.size()) return std::unexpected("missing field `" + std::string(key) + "`");
    return value[index];
  }
  std::optional<Json> found;
  // The scan goes on after a match, since only a full pass can find a second key of the same name.
  for (const auto& [name, field] : value.items()) {
    if (name != key) continue;
    if (found) return std::unexpected("duplicate field `" + std::string(key) + "`");
    found = field;
  }
  if (!found) return std::unexpected("missing field `" + std::string(key) + "`");
  return *found;
}

std::expected<MarketplacePlugin, std::string> read_choice(const Json& value) {
  if (!value.is_object() && !value.is_array()) {
    return std::unexpected("invalid type: " + describe_json(value) + ", expected struct MarketplacePlugin");
  }
  const Json id = QIV_TRY(field_of(value, 0, "id"));
  if (!id.is_string()) return std::unexpected("invalid type: " + describe_json(id) + ", expected a string");
  const Json at = QIV_TRY(field_of(value, 1, "added_at"));
  static constexpr const char* kParts[] = {"year",   "day of year",  "hour",           "minute",        "second",
                                           "nanosecond", "offset hours", "offset minutes", "offset seconds"};
  // Checks the parts before converting, so that the error names the first one absent: an array of
  // three numbers gives "expected minute", and a value that is no array gives "expected year".
  for (std::size_t i = 0; i < 9; ++i) {
    if (!at.is_array() || at.size() <= i) return std::unexpected(std::string("expected ") + kParts[i]);
  }
  auto stamp = timestamp_from_json_array(at);
  if (!stamp) return std::unexpected(stamp.error());
  return MarketplacePlugin{id.get<std::string>(), *stamp};
}

std::expected<MarketplaceFile, std::string> read_marketplace(std::string_view text) {
  // Repeated keys must survive parsing, or field_of could not refuse them.
  auto parsed = parse_json(text, {.keep_duplicate_keys = true});
  if (!parsed) return std::unexpected(parsed.error().message);
  const Json& value = *parsed;
  if (!value.is_object() && !value.is_array()) {
    return std::unexpected("invalid type: " + describe_json(value) + ", expected struct MarketplaceFile");
  }
  const Json version = QIV_TRY(field_of(value, 0, "schema_version"));
  // Negative numbers and fractions are refused as well as values such as 70000, so the cast to 16
  // bits below loses nothing. Which versions are supported is decided in load_marketplace.
  if (!version.is_number_unsigned() || version.get<std::uint64_t>() > 65535) {
    return std::unexpected("invalid value: " + describe_json(version) + ", expected u16");
  }
  const Json plugins = QIV_TRY(field_of(value, 1, "plugins"));
  if (!plugins.is_array()) return std::unexpected("invalid type: " + describe_json(plugins) + ", expected a sequence");
  MarketplaceFile file;
  file.schema_version = static_cast<std::uint16_t>(version.get<std::uint64_t>());
  // One bad element fails the whole file, unlike plugins.json, where a bad entry is skipped.
  for (const auto& element : plugins) file.plugins.push_back(QIV_TRY(read_choice(element)));
  return file;
}

}  // namespace

Json PluginStatus::to_json() const {
  return Json{{"name", name},   {"command", command}, {"args", args}, {"env_keys", env_keys},
              {"running", running}, {"tools", tools},   {"error", error ? Json(*error) : Json(nullptr)}};
}

Json MarketplacePlugin::to_json() const { return Json{{"id", id}, {"added_at", timestamp_to_json_array(added_at)}}; }

// Turns a relative path into one below the registry folder, but only when a file is there. An
// argument counts as a path if it has a slash or a dot, a command only if it has a slash:
// "server.js" as an argument can become folder/server.js, while as a command it stays as written,
// to be given as "./server.js" if the folder's file is meant.
std::string plugin_path_resolve(const fs::path& folder, const std::string& value, bool argument) {
  const bool pathlike =
      value.find('/') != std::string::npos || (argument && value.find('.') != std::string::npos);
  // "." and ".." are the server's own business (a files server's root, say),
  // never a place below our folder.
  if (!pathlike || value == "." || value == ".." || fs::path(value).is_absolute()) return value;
  const fs::path joined = folder / value;
  std::error_code ec;
  const auto status = fs::status(joined, ec);
  // Anything that is missing, cannot be examined or is a directory goes through unchanged, so an
  // argument such as "--level=1.5" is not mangled just because it has a dot.
  if (ec || !fs::exists(status) || fs::is_directory(status)) return value;
  return joined.string();
}

// Reads the entry and asks its client, so the entry must not change during the call; the methods
// here call it with entries_mutex_ held.
PluginStatus plugin_status_of(const PluginRegistry::Entry& entry) {
  PluginStatus status;
  status.name = entry.spec.name;
  status.command = entry.spec.command;
  status.args = entry.spec.args;
  // Only the names of the environment settings are copied; their values stay out of the status.
  for (const auto& [key, value] : entry.spec.env) status.env_keys.push_back(key);
  status.running = entry.client && entry.client->is_alive();
  if (entry.client) {
    // A client whose process has ended still lists its tools, as long as the entry holds it.
    for (const auto& descriptor : entry.client->descriptors()) status.tools.push_back(descriptor.name);
  }
  // A client that started well and ended later has no stored error, so the general text is used. A
  // running plugin reports no error.
  if (!status.running) status.error = entry.error.value_or("the server stopped");
  return status;
}

PluginRegistry::PluginRegistry(fs::path folder, PluginConnector connector, std::chrono::milliseconds limit)
    : folder_(std::move(folder)), connector_(std::move(connector)), limit_(limit) {}

// Always returns a registry: an unreadable file gives an empty list, and a plugin that does not
// start becomes an entry without a client. No lock is taken because nobody else has the registry
// yet.
std::shared_ptr<PluginRegistry> PluginRegistry::load(fs::path folder, PluginConnector connector,
                                                     std::chrono::milliseconds limit) {
  std::shared_ptr<PluginRegistry> registry(new PluginRegistry(std::move(folder), std::move(connector), limit));
  const fs::path path = registry->folder_ / "plugins.json";
  std::vector<PluginSpec> specs;
  // Two tests, because the read can fail and can also succeed without giving any text.
  if (auto text = read_owned_file(path, kRegistryFileMaxBytes); text && *text) {
    auto parsed = parse_json(**text);
    if (!parsed) {
      log::warn(kLog, "plugins.json: not valid JSON: " + parsed.error().message);
    } else if (parsed->is_object() && parsed->contains("plugins") && (*parsed)["plugins"].is_array()) {
      for (const auto& element : (*parsed)["plugins"]) {
        auto spec = PluginSpec::from_json(element);
        if (!spec || spec->name.empty() || spec->command.empty()) {
          log::warn(kLog, "plugins.json: an entry without a name or command was skipped");
          // Kept as raw JSON so that save_locked can write the entry back instead of losing it.
          registry->skipped_.push_back(element);
          continue;
        }
        specs.push_back(std::move(*spec));
      }
    }
  }
  // Servers start one after another in file order, so a slow one delays the rest and the return of
  // load.
  for (auto& spec : specs) {
    Entry entry{std::move(spec), std::nullopt, nullptr};
    auto client = registry->start_plugin(entry.spec);
    if (client) {
      log::info(kLog, "loaded MCP plugin `" + entry.spec.name + "`");
      entry.client = std::move(*client);
    } else {
      log::warn(kLog, "MCP plugin `" + entry.spec.name + "` failed to load: " + client.error());
      entry.error = std::move(client.error());
    }
    registry->entries_.push_back(std::move(entry));
  }
  registry->load_marketplace();
  return registry;
}

// Paths are resolved in the launch only. The spec keeps the values as configured, so saving does
// not write resolved paths to plugins.json.
std::expected<std::shared_ptr<PluginClient>, std::string> PluginRegistry::start_plugin(const PluginSpec& spec) const {
  PluginLaunch launch{spec.name, plugin_path_resolve(folder_, spec.command, false), {}, spec.env, limit_};
  for (const auto& arg : spec.args) launch.args.push_back(plugin_path_resolve(folder_, arg, true));
  return connector_(launch);
}

std::vector<PluginStatus> PluginRegistry::list() const {
  std::shared_lock lock(entries_mutex_);
  std::vector<PluginStatus> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(plugin_status_of(entry));
  return out;
}

// Takes every entry that holds a client without asking is_alive, so a server that ended by itself
// stays in the result until it is restarted or removed. The handles share ownership: a caller that
// keeps one keeps that server up even after remove.
std::vector<std::shared_ptr<ToolAdapter>> PluginRegistry::running_adapters() const {
  std::shared_lock lock(entries_mutex_);
  std::vector<std::shared_ptr<ToolAdapter>> out;
  for (const auto& entry : entries_) {
    if (entry.client) out.push_back(entry.client);
  }
  return out;
}

std::vector<std::string> PluginRegistry::names() const {
  std::shared_lock lock(entries_mutex_);
  std::vector<std::string> out;
  for (const auto& entry : entries_) out.push_back(entry.spec.name);
  return out;
}

// The project is ignored: plugins serve the same tools to each project.
std::vector<std::shared_ptr<ToolAdapter>> PluginRegistry::adapters(std::optional<std::string_view>) const {
  return running_adapters();
}

// Checks the name, starts the server, then records the entry and saves the file. The cheap checks
// come first so that a refused name never starts a process.
std::expected<PluginStatus, RuntimeError> PluginRegistry::add(PluginSpec spec, const std::vector<std::string>& taken) {
  const std::string name = spec.name;
  if (!plugin_name_ok(name)) {
    return std::unexpected(message("`" + name + "` is not a plugin name (lower-case letters, digits, - and _)"));
  }
  for (const auto& own : taken) {
    if (own == name) return std::unexpected(message("`" + name + "` is already the name of the app's own tools"));
  }
  const auto duplicate = [&] { return message("there is already a plugin named `" + name + "`"); };
  {
    // An early look that spares a needless start. The lock ends with this block, so the name can
    // still be taken while the server starts, and the check is repeated below.
    std::shared_lock lock(entries_mutex_);
    for (const auto& entry : entries_) {
      if (entry.spec.name == name) return std::unexpected(duplicate());
    }
  }
  if (trim_unicode_whitespace(spec.command).empty()) return std::unexpected(message("a plugin needs a command"));
  // No lock is held here, so list and the other readers do not wait for a slow start.
  auto client = start_plugin(spec);
  if (!client) return std::unexpected(message("`" + name + "` did not start: " + client.error()));
  if (after_start_) after_start_(name);

  // Declared before the lock, so it is destroyed after it: the handles inside go once the mutex is
  // free. Swapping the two lines would end servers under the lock on the early returns.
  Released released;
  std::unique_lock lock(entries_mutex_);
  // Two adds of the same name can both pass the first check; the one that gets here second gives
  // up its new server.
  for (const auto& entry : entries_) {
    if (entry.spec.name == name) {
      released.push_back(std::move(*client));
      lock.unlock();
      return std::unexpected(duplicate());
    }
  }
  entries_.push_back(Entry{std::move(spec), std::nullopt, std::move(*client)});
  PluginStatus status = plugin_status_of(entries_.back());
  // The entry stays even when the file cannot be written: its server runs.
  QIV_TRY(save_locked());
  return status;
}

// Takes the entry out of the list, saves, and only then drops the client. If saving fails the
// plugin is still gone from memory and its handle is released, and the caller gets the file error.
std::expected<void, RuntimeError> PluginRegistry::remove(std::string_view name) {
  Released released;
  std::unique_lock lock(entries_mutex_);
  const auto before = entries_.size();
  std::vector<Entry> kept;
  for (auto& entry : entries_) {
    if (entry.spec.name == name) {
      released.push_back(std::move(entry.client));
    } else {
      kept.push_back(std::move(entry));
    }
  }
  entries_ = std::move(kept);
  // An equal size means that nothing matched; the list was rebuilt with the same entries in the
  // same order, and the file is not touched.
  if (entries_.size() == before) return std::unexpected(message("no plugin named `" + std::string(name) + "`"));
  auto saved = save_locked();
  // Unlock first, then release: ending a server may take time, and readers should not wait for it.
  lock.unlock();
  released.clear();
  return saved;
}

// Leaves plugins.json alone, since the spec does not change. A failed start is no error of this
// call: it comes back as a status that carries the reason.
std::expected<PluginStatus, RuntimeError> PluginRegistry::restart(std::string_view name) {
  Released released;
  const auto missing = [&] { return message("no plugin named `" + std::string(name) + "`"); };
  PluginSpec spec;
  {
    std::unique_lock lock(entries_mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.spec.name == name; });
    if (it == entries_.end()) return std::unexpected(missing());
    // The move leaves the entry with a null client, so until the new server is in place it is
    // reported as not running and running_adapters passes over it.
    released.push_back(std::move(it->client));
    spec = it->spec;
  }
  released.clear();  // the old server ends before the new one starts
  auto client = start_plugin(spec);
  if (after_start_) after_start_(name);
  std::unique_lock lock(entries_mutex_);
  // Searches again instead of keeping the first iterator, because an add or remove during the
  // start may have moved or erased the entry.
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.spec.name == name; });
  if (it == entries_.end()) {
    // The plugin was removed while its server started, so the new server is dropped too, after the
    // unlock.
    if (client) released.push_back(std::move(*client));
    lock.unlock();
    return std::unexpected(missing());
  }
  if (client) {
    // The client replaced here is usually null, but another restart of the same name may have put
    // one in; it is then released after the lock as well.
    released.push_back(std::exchange(it->client, std::move(*client)));
    it->error.reset();
  } else {
    it->error = std::move(client.error());
  }
  PluginStatus status = plugin_status_of(*it);
  lock.unlock();
  return status;
}

// The caller holds entries_mutex_. The current file is read first so that its other top-level keys
// survive; only "plugins" is replaced.
std::expected<void, RuntimeError> PluginRegistry::save_locked() const {
  const fs::path path = folder_ / "plugins.json";
  Json document = Json::object();
  auto text = read_owned_file(path, kRegistryFileMaxBytes);
  if (text && *text) {
    auto parsed = parse_json(**text);
    // Valid JSON that is not an object, such as a bare array, is set aside in the same way as text
    // that does not parse.
    if (parsed && parsed->is_object()) {
      document = std::move(*parsed);
    } else {
      // Never overwrite what cannot be read: the person may want it back.
      auto aside = set_file_aside(path);
      log::warn(kLog, "plugins.json: could not be read and was set aside",
                {{"to", aside ? aside->string() : aside.error().full_text()}});
      if (!aside) return std::unexpected(file_error(aside.error()));
    }
  } else if (!text && text.error().kind != FileErrorKind::not_found) {
    auto aside = set_file_aside(path);
    log::warn(kLog, "plugins.json: could not be read and was set aside",
              {{"error", text.error().full_text()}, {"to", aside ? aside->string() : aside.error().full_text()}});
    // When the file cannot be moved aside, saving stops before the write, so its content stays
    // where it is.
    if (!aside) return std::unexpected(file_error(aside.error()));
  }
  Json plugins = Json::array();
  for (const auto& entry : entries_) plugins.push_back(entry.spec.to_json());
  // Skipped entries go after the usable ones, so one that stood first in the file moves to the end
  // at the next save.
  for (const auto& element : skipped_) plugins.push_back(element);
  document["plugins"] = std::move(plugins);
  return write_locked(path, print_json_pretty(document));
}

// ---- Marketplace ----

void PluginRegistry::load_marketplace() {
  const fs::path path = folder_ / "marketplace.json";
  auto text = read_owned_file(path, kRegistryFileMaxBytes);
  std::string reason;
  if (!text) {
    // An absent file is no failure: no reason is recorded, and choices can still be made.
    if (text.error().kind != FileErrorKind::not_found) reason = text.error().full_text();
  } else if (*text) {
    auto file = read_marketplace(**text);
    if (!file) {
      reason = "not valid JSON: " + file.error();
    } else if (file->schema_version != 1) {
      reason = "unsupported schema version " + std::to_string(file->schema_version);
    } else {
      marketplace_ = std::move(*file);
    }
  }
  if (!reason.empty()) {
    log::warn(kLog, "marketplace.json: " + reason);
    // From here on the variant holds text instead of a file. The update and remove calls then
    // refuse with this reason, so a file that could not be understood is not overwritten.
    marketplace_ = std::move(reason);
  }
}

// Gives an empty list when the file was unusable; only the changing calls report the reason.
std::vector<MarketplacePlugin> PluginRegistry::marketplace_choices() const {
  std::shared_lock lock(marketplace_mutex_);
  if (const auto* file = std::get_if<MarketplaceFile>(&marketplace_)) return file->plugins;
  return {};
}

std::expected<void, RuntimeError> PluginRegistry::save_marketplace(const MarketplaceFile& file) const {
  Json plugins = Json::array();
  for (const auto& choice : file.plugins) plugins.push_back(choice.to_json());
  const Json document{{"schema_version", file.schema_version}, {"plugins", std::move(plugins)}};
  return write_locked(folder_ / "marketplace.json", print_json_pretty(document));
}

// Adding an id twice is harmless: the existing choice comes back with its first date, and nothing
// is written.
std::expected<MarketplacePlugin, RuntimeError> PluginRegistry::marketplace_choices_update(std::string_view given) {
  const std::string id(trim_unicode_whitespace(given));
  if (!marketplace_id_ok(id)) return std::unexpected(message("a marketplace id has invalid characters"));
  std::unique_lock lock(marketplace_mutex_);
  auto* file = std::get_if<MarketplaceFile>(&marketplace_);
  if (!file) return std::unexpected(message("cannot change marketplace choices: " + std::get<std::string>(marketplace_)));
  for (const auto& choice : file->plugins) {
    if (choice.id == id) return choice;
  }
  // The change is made on a copy and saved before it is taken over. If the write fails, QIV_TRY
  // returns early and memory keeps the earlier choices.
  MarketplaceFile changed = *file;
  changed.plugins.push_back(MarketplacePlugin{id, Timestamp::now()});
  QIV_TRY(save_marketplace(changed));
  *file = std::move(changed);
  return file->plugins.back();
}

// The id is compared exactly as given, without the trimming that the update does, so " docs" does
// not match "docs".
std::expected<void, RuntimeError> PluginRegistry::marketplace_choice_remove(std::string_view id) {
  std::unique_lock lock(marketplace_mutex_);
  auto* file = std::get_if<MarketplaceFile>(&marketplace_);
  if (!file) return std::unexpected(message("cannot change marketplace choices: " + std::get<std::string>(marketplace_)));
  MarketplaceFile changed = *file;
  std::erase_if(changed.plugins, [&](const MarketplacePlugin& choice) { return choice.id == id; });
  // An unchanged size means that no choice had this id, so the call returns before writing.
  if (changed.plugins.size() == file->plugins.size()) {
    return std::unexpected(message("no marketplace plugin named `" + std::string(id) + "`"));
  }
  QIV_TRY(save_marketplace(changed));
  *file = std::move(changed);
  return {};
}

}  // namespace qiv::runtime
