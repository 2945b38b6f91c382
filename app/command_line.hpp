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
