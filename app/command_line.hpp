// The program's command line: what the person typed, read into a
// CommandLine, and the fixed texts printed for --help and --version.
//
//   auto scan = qiv::app::scan_command_line(args);  // args after the program name
//   if (!scan) -> print "qiv-desktop: " + scan.error().message, exit 1
//   else if (auto* stop = std::get_if<qiv::app::EarlyExit>(&*scan)) -> usage or version, exit 0
//   else -> std::get<qiv::app::CommandLine>(*scan)
//
// Options are spelled exactly: no abbreviations, no `--opt=value`, no grouping.
// An option with a value takes the next argument whatever it looks like; the
// one exception is --serve, whose address is optional (see scan_command_line).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/entry_error.hpp"

namespace qiv::app {

// Three lines, 317 bytes, each ended by a line feed. Never printed on an error.
inline constexpr std::string_view kUsageText =
    "usage: qiv-desktop [--serve [addr | unix:/path] [--tokens]] [--model spec] [--project name] "
    "[--store dir] [--resume]\n"
    "       qiv-desktop --connect URL [--token T] | --local\n"
    "       qiv-desktop token create NAME | token list | token revoke NAME | token link NAME "
    "[MINUTES] | token pair [NAME] | token pair-mobile [NAME]\n";

// What --help adds after the usage: how to give the mock model a script of
// one's own, and the environment variables the program reads.
inline constexpr std::string_view kHelpEnvironmentText =
    "\n"
    "Your own mock script: QIV_MOCK_SCRIPT=/path/script.json qiv-desktop --serve --model mock:script\n"
    "  (a JSON array of steps, each {\"content\": text, \"tool_calls\": [{\"name\", \"arguments\"}]}; see README.md)\n"
    "Environment: QIV_MOCK_SCRIPT, QIV_MOCK_DELAY_MS, QIV_PROVIDER, QIV_MODEL,\n"
    "  ANTHROPIC_API_KEY, OPENAI_API_KEY, OPENCODE_GO_API_KEY, ANTHROPIC_BASE_URL, OPENAI_BASE_URL, OLLAMA_HOST,\n"
    "  QIV_SECRETS_KEY, QIV_BROWSER_BIN, QIV_CLAUDE_BIN, QIV_CODEX_BIN, QIV_LOG, QIV_STOP_GRACE_SECS,\n"
    "  QIV_HTTP_TIMEOUT_S, QIV_HTTP_CONNECT_TIMEOUT_S, QIV_HTTP_IDLE_TIMEOUT_S\n";

// QIV_VERSION is the build's project version (CMakeLists.txt).
inline constexpr std::string_view kVersionText = "qiv-desktop " QIV_VERSION;

// Where --serve listens when no address follows it: loopback, a port the
// system chooses.
inline constexpr std::string_view kDefaultServeAddress = "127.0.0.1:0";

struct CommandLine {
  std::optional<std::string> serve;    // listening address: host:port or unix:/path
  std::optional<std::string> connect;  // address of another runtime
  std::optional<std::string> token;    // access token for --connect
  std::optional<std::vector<std::string>> token_arguments;  // set only in token mode
  std::optional<std::filesystem::path> store;               // home folder
  std::optional<std::string> model;                         // model spec as typed
  std::optional<std::string> project;                       // project name as typed
  bool resume = false;
  bool tokens = false;
  bool local = false;

  friend bool operator==(const CommandLine&, const CommandLine&) = default;
};

// -h/--help and --version end the scan at once: arguments after them are not
// looked at.
enum class EarlyExit { help, version };

using ScannedCommandLine = std::variant<CommandLine, EarlyExit>;

// Reads the arguments that follow the program's name.
//   - `token` as the very first argument puts every later argument, whatever
//     it is, into token_arguments; nothing else is read. Anywhere else it is
//     an unknown argument.
//   - --serve takes the next argument as its address unless there is none or
//     it is at least two characters long and begins with "--"; then the
//     address is kDefaultServeAddress.
//   - Arguments beginning with "-psn_" are ignored.
//   - An option given twice keeps the later value.
// Fails (kind usage) with "unknown argument `X`" or "X needs a value", X as typed.
[[nodiscard]] std::expected<ScannedCommandLine, EntryError> scan_command_line(std::span<const std::string> args);

}  // namespace qiv::app
