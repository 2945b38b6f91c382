/*
 * Carries out the `/plugin` chat command, from its argument text to a reply. The text splits into
 * a subcommand and a rest; for an add, the rest is read as JSON or as a command line into specs,
 * which then go into the registry one by one. With a registry present, the work runs on a spawned
 * thread while the chat waits for the answer or for a stop, so ending the wait does not undo a
 * change. A successful add or remove replies with a message above the plugin list.
 */
#include "qiv/interact/interaction/plugin_command.hpp"

#include "qiv/core/oneshot.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/runtime/plugins/engine_plugins.hpp"

namespace qiv::interact {

namespace {

constexpr std::string_view kUsage =
    "usage: /plugin [add <name> [KEY=VALUE\u2026] <command> [args\u2026] | remove <name> | restart <name>]";

// A byte sequence that does not decode is not white space, so it stays inside its word.
bool white(std::string_view text, const utf8::Char& c) {
  return c.valid && trim_unicode_whitespace(text.substr(c.offset, c.size)).empty();
}

// Words split at white space outside double quotes; an empty quoted
// stretch is still a word.
std::expected<std::vector<std::string>, std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (const auto& c : utf8::decode(text)) {
    const std::string_view bytes = text.substr(c.offset, c.size);
    // The quote is dropped and does not end the word: `a"b c"d` is the single word `ab cd`. There
    // is no escape, so a backslash is an ordinary character.
    if (c.cp == U'"') {
      quoted = !quoted;
      in_word = true;
    } else if (!quoted && white(text, c)) {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
    } else {
      word += bytes;
      in_word = true;
    }
  }
  if (quoted) return std::unexpected("a quote is not closed");
  if (in_word) words.push_back(std::move(word));
  return words;
}

// True when the text before the first `=` is a non-empty key of ASCII letters, digits and
// underscores. `A=b=c` passes with key `A`, and `A=` passes with an empty value; `=x` and
// `--port=1` do not.
bool setting_word(std::string_view word) {
  const auto equals = word.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  for (const char c : word.substr(0, equals)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Takes the JSON by value so the name can be written into a copy, replacing a name already there.
// The value must be an object, which both callers have made sure of.
std::expected<runtime::PluginSpec, std::string> spec_named(Json value, std::string name) {
  value["name"] = std::move(name);
  return runtime::PluginSpec::from_json(value);
}

// The list is read here, after the caller's change, so the reply shows the new state.
Reply with_list(std::string message, runtime::PluginRegistry& registry) {
  Report report;
  report.add_text(std::move(message));
  report.append_blocks(plugin_list_text(registry.list()).blocks);
  return Reply{std::move(report), std::nullopt};
}

}  // namespace

std::expected<runtime::PluginSpec, std::string> plugin_add_parse(std::string_view text) {
  auto words = QIV_TRY(words_of(text));
  if (words.empty()) return std::unexpected("usage: /plugin add <name> [KEY=VALUE\u2026] <command> [args\u2026]");
  runtime::PluginSpec spec;
  spec.name = words[0];
  std::size_t i = 1;
  // Settings count only between the name and the command. `fs A=1 run B=2` gives name `fs`, env
  // A=1, command `run` and the argument `B=2`, because the loop stops at `run`. A repeated key
  // keeps its last value.
  for (; i < words.size() && setting_word(words[i]); ++i) {
    const auto equals = words[i].find('=');
    spec.env[words[i].substr(0, equals)] = words[i].substr(equals + 1);
  }
  if (i == words.size()) return std::unexpected("a plugin needs a command to start its server");
  spec.command = words[i];
  spec.args.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
  return spec;
}

// Only builds specs and adds nothing, so one bad entry refuses the whole import before the
// registry is touched. The JSON shapes are tried in order and the first match wins: with both
// `mcpServers` and `plugins` present, `plugins` is not read.
std::expected<std::vector<runtime::PluginSpec>, std::string> plugins_import_json(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  // Text without an opening brace is taken as a command line, and empty text ends in that parser's
  // usage error. Past this point a successful parse is an object.
  if (!trimmed.starts_with("{")) return std::vector<runtime::PluginSpec>{QIV_TRY(plugin_add_parse(trimmed))};
  auto parsed = parse_json(trimmed);
  if (!parsed) return std::unexpected(parsed.error().message);
  const Json& value = *parsed;
  std::vector<runtime::PluginSpec> specs;
  if (value.contains("mcpServers") && value["mcpServers"].is_object()) {
    for (const auto& [key, server] : value["mcpServers"].items()) {
      if (!server.is_object()) {
        return std::unexpected("`" + key + "` is not a server object (expected `command` and `args`)");
      }
      // An entry with both `url` and `command` passes, as it can be started locally.
      if (server.contains("url") && !server.contains("command")) {
        return std::unexpected("`" + key + "` is a remote server (url); QIV starts local servers only");
      }
      specs.push_back(QIV_TRY(spec_named(server, key)));
    }
    return specs;
  }
  if (value.contains("plugins") && value["plugins"].is_array()) {
    for (const auto& element : value["plugins"]) specs.push_back(QIV_TRY(runtime::PluginSpec::from_json(element)));
    return specs;
  }
  if (value.contains("command")) {
    std::string name = value.contains("name") && value["name"].is_string() ? value["name"].get<std::string>() : "";
    specs.push_back(QIV_TRY(spec_named(value, std::move(name))));
    return specs;
  }
  return std::unexpected("no servers in that JSON (expected `mcpServers`, `plugins` or one entry)");
}

Report plugin_list_text(const std::vector<runtime::PluginStatus>& statuses) {
  Report report;
  if (statuses.empty()) {
    report.add_text(
        "No plugins. Add an MCP server with /plugin add <name> <command> [args\u2026]; its tools become "
        "<name>.<tool>.");
    return report;
  }
  std::vector<Row> rows;
  for (const auto& status : statuses) {
    Row row;
    row.cells.push_back({status.running ? "running" : "stopped", status.running ? Tone::success : Tone::error});
    row.cells.push_back({status.name, Tone::normal});
    if (status.running) {
      const std::size_t n = status.tools.size();
      row.cells.push_back(
          {std::to_string(n) + (n == 1 ? " tool: " : " tools: ") + join_texts(status.tools, ", "), Tone::muted});
    } else {
      row.cells.push_back({status.error.value_or(""), Tone::muted});
    }
    rows.push_back(std::move(row));
  }
  // Three columns for the three cells each row gets: state, name, then the tools or the error.
  report.add_table(std::vector<Column>(3), std::move(rows));
  report.add_text("Changes apply from the next turn. /plugin add, /plugin remove <name>, /plugin restart <name>.");
  return report;
}

PluginArgs plugin_args_split(std::string_view args) {
  const std::string_view trimmed = trim_unicode_whitespace(args);
  const auto space = trimmed.find(' ');
  // Without a space, substr(0, npos) takes the whole text and the rest is empty; `add  fs run`
  // gives `add` and `fs run`. Both parts are copies, so they do not depend on `args`.
  return {std::string(trimmed.substr(0, space)),
          std::string(space == std::string_view::npos ? std::string_view()
                                                      : trim_unicode_whitespace(trimmed.substr(space + 1)))};
}

std::expected<Reply, std::string> plugin_view(const runtime::Engine& engine, runtime::PluginRegistry* registry,
                                              std::string_view args, std::stop_token stop) {
  // A null registry is a normal case and gets an ordinary reply, not an error.
  if (!registry) {
    Report report;
    report.add_text("This app has no plugins.");
    return Reply{std::move(report), std::nullopt};
  }
  const auto [sub, rest] = plugin_args_split(args);
  if (sub.empty() || sub == "list") return Reply{plugin_list_text(registry->list()), std::nullopt};
  if (sub == "add") {
    const auto specs = QIV_TRY(plugins_import_json(rest));
    std::vector<std::string> names;
    for (const auto& spec : specs) {
      // The stop counts only once something has been added, so the first spec is tried even if the
      // stop came earlier. With specs a, b and c and a stop during a, the message names a as added
      // and b as not added.
      if (!names.empty() && stop.stop_requested()) {
        return std::unexpected("stopped after adding " + join_texts(names, ", ") + "; " + spec.name + " was not added");
      }
      auto added = runtime::engine_plugin_add(engine, registry, spec);
      if (!added) return std::unexpected(added.error().message());
      names.push_back(added->name);
    }
    return with_list("Added " + join_texts(names, ", ") + ". Agents may use them from the next turn.", *registry);
  }
  if (sub == "remove" && !rest.empty()) {
    if (auto removed = registry->remove(rest); !removed) return std::unexpected(removed.error().message());
    return with_list("Removed " + rest + ".", *registry);
  }
  if (sub == "restart" && !rest.empty()) {
    // Two failures are kept apart: a restart the registry refuses is an error, while a plugin that
    // was restarted but reports an error gives a normal reply with the list.
    auto restarted = registry->restart(rest);
    if (!restarted) return std::unexpected(restarted.error().message());
    return with_list(restarted->error ? rest + " did not start: " + *restarted->error : "Restarted " + rest + ".",
                     *registry);
  }
  // Reached by an unknown subcommand, and by remove or restart without a name.
  return std::unexpected(std::string(kUsage));
}

using Answer = std::expected<Reply, std::string>;

std::expected<Reply, std::string> plugin_view_awaited(ThreadSet& changes, std::shared_ptr<const runtime::Engine> engine,
                                                      std::shared_ptr<runtime::PluginRegistry> registry,
                                                      std::string args, std::stop_token stop) {
  // Shared between this wait and the body's answer, so the body can still set it after this
  // function has returned.
  auto done = std::make_shared<OneShot<Answer>>();
  SetOnDrop<Answer> answer(done, std::unexpected(std::string(kEndedUnanswered)));
  // The body owns the engine, the registry and its text, so it can outlive
  // the wait; the chat's stop reaches it only between the adds of an import.
  changes.spawn("qiv-plugin-cmd",
                [engine = std::move(engine), registry = std::move(registry), args = std::move(args),
                 answer = std::move(answer), stop](std::stop_token) {
                  (*answer).set(plugin_view(*engine, registry.get(), args, stop));
                });
  auto result = done->wait(stop);
  // No result means the stop ended the wait first; the body keeps running and its answer is not
  // read.
  if (!result) return std::unexpected(std::string("the plugin change goes on; the chat stopped waiting for it"));
  return std::move(*result);
}

namespace {

class PluginCommand final : public ChatCommand {
 public:
  explicit PluginCommand(const BuiltinCommandRow& row) : row_(row) {}
  std::string name() const override { return std::string(row_.name); }
  std::string summary() const override { return std::string(row_.summary); }
  std::string usage() const override { return std::string(row_.usage); }
  std::expected<Reply, std::string> run(Interaction& engine, std::string_view args,
                                        std::stop_token stop) const override {
    const auto& qiv = engine.runtime().runtime();
    // Without a registry there is no slow work to wait for, so the reply is made on the calling
    // thread.
    if (!qiv.plugins) return plugin_view(*qiv.engine(), nullptr, args);
    // The arguments are copied into a string because the body may still read them after run() has
    // returned.
    return plugin_view_awaited(changes_, qiv.engine(), qiv.plugins, std::string(args), std::move(stop));
  }

 private:
  // Held by reference, so the row must outlive the command.
  const BuiltinCommandRow& row_;
  // Changes the chat stopped waiting for still end before the command goes.
  mutable ThreadSet changes_;
};

}  // namespace

SharedCommand plugin_command(const BuiltinCommandRow& row) { return std::make_shared<PluginCommand>(row); }

}  // namespace qiv::interact
