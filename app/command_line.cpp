/*
 * Reads the arguments in one left-to-right pass that ends at the first help or version flag or the
 * first error, so what stands earliest decides the outcome. The index i is the only scan state: an
 * option that takes a value moves it one further, which keeps the loop from reading that value as
 * an option. Values are stored as typed, and combinations of options are not checked here.
 */
#include "app/command_line.hpp"

#include <fmt/format.h>

namespace qiv::app {
namespace {

EntryError usage_error(std::string message) { return EntryError(EntryErrorKind::usage, std::move(message)); }

}  // namespace

std::expected<ScannedCommandLine, EntryError> scan_command_line(std::span<const std::string> args) {
  CommandLine cl;
  // Tested before the loop so that `token --help` reaches the token command instead of ending the
  // scan. A lone `token` still sets the field, to an empty list, which differs from unset.
  if (!args.empty() && args.front() == "token") {
    cl.token_arguments.emplace(args.begin() + 1, args.end());
    return cl;
  }

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_next = i + 1 < args.size();

    // The value of an option is the next argument, whatever it looks like.
    auto take_value = [&](auto& field) -> std::expected<void, EntryError> {
      if (!has_next) return std::unexpected(usage_error(fmt::format("{} needs a value", arg)));
      // Moving i leaves arg bound to the option's own element.
      field = args[++i];
      return {};
    };

    if (arg == "-h" || arg == "--help") return EarlyExit::help;
    if (arg == "--version") return EarlyExit::version;
    if (arg.starts_with("-psn_")) continue;  // added by some launchers; means nothing to us

    if (arg == "--serve") {
      // In `--serve --tokens` i stays on --serve, so the next pass reads --tokens as an option.
      const bool next_is_option = has_next && args[i + 1].size() >= 2 && args[i + 1].starts_with("--");
      if (has_next && !next_is_option) {
        cl.serve = args[++i];
      } else {
        cl.serve = std::string(kDefaultServeAddress);
      }
    } else if (arg == "--tokens") {
      cl.tokens = true;
    } else if (arg == "--resume") {
      cl.resume = true;
    } else if (arg == "--local") {
      cl.local = true;
    } else if (arg == "--connect") {
      QIV_TRY(take_value(cl.connect));
    } else if (arg == "--token") {
      QIV_TRY(take_value(cl.token));
    } else if (arg == "--store") {
      QIV_TRY(take_value(cl.store));
    } else if (arg == "--model") {
      QIV_TRY(take_value(cl.model));
    } else if (arg == "--project") {
      QIV_TRY(take_value(cl.project));
    } else {
      return std::unexpected(usage_error(fmt::format("unknown argument `{}`", arg)));
    }
  }
  return cl;
}

}  // namespace qiv::app
