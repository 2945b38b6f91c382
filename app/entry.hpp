// The program's entry: decides what this process does and hands over.
//
// devirir_main reads the command line and the environment and does one of:
//   - the child side of a contained code run, when started as one;
//   - the access-token command (first argument `token`), which prints and ends;
//   - a desktop window on another computer's runtime (--connect or a saved
//     connection);
//   - this computer's runtime, served headless over HTTP (--serve) or in the
//     desktop window (the default).
// Before the last two it settles the model and project choice: a good
// --model is saved to devirir.json before anything else is opened.
//
// The subsystems it hands over to are reached through EntrySeams, which
// main() wires and tests replace. The entry prints only to `out` and `err`:
// results on `out`, every failure as one line "qiv-desktop: " + text on
// `err`. The return value is the process's exit code: 0 for success, 1 for
// every reported failure, or the code a window or a contained run gives.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/choice.hpp"
#include "app/command_line.hpp"
#include "app/entry_error.hpp"
#include "app/home_folder.hpp"
#include "qiv/connect/secrets/backend.hpp"
#include "qiv/ui/app/launch.hpp"

namespace qiv::app {

// What the desktop builder receives from the entry, and the hosted pairing
// settings; the application record carries both (qiv/ui/app/launch.hpp).
using LaunchOptions = qiv::ui::LaunchOptions;
using HostedPairing = qiv::ui::HostedPairing;

// What the access-token command printed and how it ended.
struct TokenCommandOutcome {
  enum class Kind {
    output,          // text on standard output, exit 0
    output_failure,  // text on standard output, exit 1
    failure,         // "qiv-desktop: " + text on the error stream, exit 1
  };
  Kind kind = Kind::output;
  std::string text;
  // With output_failure: why, when the JSON on standard output does not
  // say it; written first as "qiv-desktop: " + reason on the error stream.
  std::string reason{};
};

struct ConnectRequest {
  std::filesystem::path home;
  std::optional<std::string> connect;
  std::optional<std::string> token;
  bool local = false;
};

struct ThisComputer {
  // A line for the person before the runtime opens (a saved address whose
  // token is missing), with its "qiv-desktop: " in front.
  std::optional<std::string> notice;
  friend bool operator==(const ThisComputer&, const ThisComputer&) = default;
};
struct OtherRuntime {
  std::string url;
  std::string token;
  friend bool operator==(const OtherRuntime&, const OtherRuntime&) = default;
};
using ConnectDecision = std::variant<ThisComputer, OtherRuntime>;

// Everything this computer's runtime is built from, served or windowed.
struct LocalLaunch {
  std::filesystem::path home;
  LaunchOptions options;
  std::shared_ptr<DevirirChoice> choice;
  std::optional<std::string> serve;                 // listening address with --serve
  bool tokens = false;                              // open the sealed secret store and require access tokens
  std::optional<std::filesystem::path> access_file; // <home>/access.json with --tokens
  std::optional<std::string> entry_url;             // trimmed QIV_ENTRY_URL with --tokens, when not blank
  std::optional<HostedPairing> hosted_pairing;
  // The sealed secrets of the home folder, opened with --tokens; none: the
  // runtime keeps its secrets in the system's credential store.
  connect::SharedSecrets secrets{};
  // The save of a model the command line named, which runs while the app is
  // built; build_local_app waits for it and ends the start when it failed.
  // None: nothing was named.
  std::shared_future<std::expected<void, ChoiceError>> choice_saved{};
};

struct EntrySeams {
  // Runs the contained-run child when the arguments say this process is one:
  // its exit code, or nullopt when this process is not a child.
  std::function<std::expected<std::optional<int>, EntryError>(std::span<const std::string> args)> contained_run_child;

  // Lets the output reach the console the program was started from.
  std::function<void()> attach_parent_console;

  // Hosted pairing settings from the environment: none, all, or an error.
  std::function<std::expected<std::optional<HostedPairing>, EntryError>()> hosted_pairing;

  std::function<TokenCommandOutcome(const std::filesystem::path& home, const std::vector<std::string>& args)>
      token_command;

  // Whether the window shows this computer's runtime or another one.
  std::function<std::expected<ConnectDecision, EntryError>(const ConnectRequest& request)> connect_remote;

  // Runs the window on another computer's runtime; gives the window's exit code.
  // Only the window program has a window; a command line that reaches this
  // or run_window in a program without one is a fatal error.
  std::function<std::expected<int, EntryError>(const OtherRuntime& runtime)> open_remote_window;

  // The model layer's refusal of the model named with --model, or of the
  // provider QIV_PROVIDER names, before anything is saved or built; none
  // when a back end serves both.
  std::function<std::optional<std::string>(const std::optional<std::string>& named)> model_refusal;

  // Builds this computer's runtime and serves it until the server stops. A
  // failed build is an error of kind `build`.
  std::function<std::expected<void, EntryError>(const LocalLaunch& launch)> serve;

  // Builds this computer's runtime and runs the window; gives its exit code.
  std::function<std::expected<int, EntryError>(const LocalLaunch& launch)> run_window;
};

int devirir_main(std::span<const std::string> args, const EnvLookup& env, const EntrySeams& seams, std::ostream& out,
                 std::ostream& err);

}  // namespace qiv::app
