#include "app/git/runner.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "qiv/core/error.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/os/process.hpp"
#include "qiv/os/process_group.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::app::git {
namespace {

struct Program {
  std::string name;
  std::map<std::string, std::optional<std::string>> env;
  GitArgs leading;
  std::string too_long;
  std::string failed;
  std::string too_large;
};

Program git_program(bool read_only) {
  Program program{.name = "git",
                  .env = {{"GIT_PAGER", "cat"}, {"GIT_TERMINAL_PROMPT", "0"}},
                  .leading = {},
                  .too_long = "Git took too long",
                  .failed = "Git stopped with an error",
                  .too_large = "the Git result is too large to show"};
  // The callers' paths go as ":(literal)<path>"; a pathspec setting of the
  // program's environment would make that another pattern, or match nothing.
  for (const char* name :
       {"GIT_LITERAL_PATHSPECS", "GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS", "GIT_ICASE_PATHSPECS"}) {
    program.env[name] = std::nullopt;
  }
  if (read_only) {
    // Looking must not take optional locks, start a file-system monitor or
    // run an outside diff program.
    program.leading = {"-c", "core.fsmonitor=false", "-c", "diff.external="};
    program.env["GIT_OPTIONAL_LOCKS"] = "0";
  }
  return program;
}

// The settings that keep a look from running what the repository names:
// anyone who can write its .git/config (an agent at work in the project)
// would otherwise have the panel run their program just by showing it. A
// filter runs only when configured, so naming each configured one covers
// them all. They go in the environment, since a name may hold "=", which
// -c would cut; they take the place of the program's own GIT_CONFIG_COUNT
// settings, whose GIT_CONFIG_KEY_<n> no child is given (it names a key).
void add_viewing_settings(Program& program, const std::set<std::string>& filters) {
  std::vector<std::pair<std::string, std::string>> settings = {{"core.hooksPath", "/dev/null"},
                                                               {"log.showSignature", "false"}};
  for (const auto& name : filters) {
    for (const char* key : {"clean", "smudge", "process"}) settings.emplace_back("filter." + name + "." + key, "");
    settings.emplace_back("filter." + name + ".required", "false");
  }
  for (std::size_t i = 0; i < settings.size(); ++i) {
    program.env["GIT_CONFIG_KEY_" + std::to_string(i)] = settings[i].first;
    program.env["GIT_CONFIG_VALUE_" + std::to_string(i)] = settings[i].second;
  }
  program.env["GIT_CONFIG_COUNT"] = std::to_string(settings.size());
}

// The variables that sign `gh` in to GitHub. Every child loses them with
// the program's other tokens; `gh` alone is given them back.
constexpr std::string_view kGitHubTokens[] = {"GH_TOKEN", "GITHUB_TOKEN", "GH_ENTERPRISE_TOKEN",
                                              "GITHUB_ENTERPRISE_TOKEN"};

Program gh_program() {
  Program program{.name = "gh",
                  .env = {{"GH_PROMPT_DISABLED", "1"}, {"PAGER", "cat"}},
                  .leading = {},
                  .too_long = "GitHub took too long",
                  .failed = "GitHub stopped with an error",
                  .too_large = "the GitHub result is too large to show"};
  for (const std::string_view name : kGitHubTokens) {
    if (const char* value = std::getenv(std::string(name).c_str())) program.env[std::string(name)] = value;
  }
  return program;
}

// The first `keep` bytes of a stream and how many came in all.
struct Kept {
  std::size_t keep;
  std::string bytes;
  std::size_t total = 0;
  void add(std::string_view chunk) {
    total += chunk.size();
    if (bytes.size() < keep) bytes.append(chunk.substr(0, keep - bytes.size()));
  }
};

os::Deadline deadline_after(std::chrono::seconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  // A time-out too long to add to the clock means no deadline.
  if (timeout.count() < 0 || timeout > std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::steady_clock::time_point::max() - now)) {
    return std::nullopt;
  }
  return now + timeout;
}

// The first line of the standard error once it is trimmed.
std::string first_error_line(std::string_view text) {
  std::string_view trimmed = trim_unicode_whitespace(text);
  trimmed = trimmed.substr(0, trimmed.find('\n'));
  if (trimmed.ends_with('\r')) trimmed.remove_suffix(1);
  return std::string(trimmed);
}

GitAnswer run(const Program& program, const std::filesystem::path& folder, const GitArgs& args,
              std::chrono::seconds timeout, std::stop_token stop) {
  os::Command command{.program = program.name, .cwd = folder, .env = program.env};
  command.args = program.leading;
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.stdin_mode = os::Stdio::null;
  // A session of its own: nothing can ask on the terminal, and the group
  // is ours to end whatever thread started it.
  command.die_with_parent = false;
  const os::Deadline deadline = deadline_after(timeout);

  auto child = os::Child::start(command);
  if (!child) return std::unexpected(child.error().message);
  os::ProcessGroup group = child->take_group();
  // Ends what is still running before the caller hears of it.
  auto ended = [&](const os::ProcessError& error) -> GitAnswer {
    if (!os::stop_group(group)) group.kill_and_close();
    if (error.kind == os::ProcessErrorKind::Deadline) return std::unexpected(program.too_long);
    if (error.kind == os::ProcessErrorKind::Stopped) return std::unexpected(std::string(ui::kCallStopped));
    return std::unexpected(error.message);
  };

  Kept out{.keep = kGitOutputLimit + 1, .bytes = {}};
  Kept err{.keep = kGitErrorKept, .bytes = {}};
  auto drained = child->read_chunks(
      [&](os::OutputStream stream, std::string_view bytes) { (stream == os::OutputStream::out ? out : err).add(bytes); },
      stop, deadline);
  if (!drained) return ended(drained.error());
  auto status = child->wait(stop, deadline);
  if (!status) return ended(status.error());
  // What the command left running (a credential cache, say) goes on.
  group.release();

  if (!status->success()) {
    std::string line = first_error_line(utf8::decode_lossy(err.bytes));
    return std::unexpected(line.empty() ? program.failed : std::move(line));
  }
  if (out.total > kGitOutputLimit) return std::unexpected(program.too_large);
  return utf8::decode_lossy(out.bytes);
}

}  // namespace

std::expected<std::set<std::string>, std::string> configured_filters(const std::filesystem::path& folder,
                                                                     std::chrono::seconds timeout,
                                                                     std::stop_token stop) {
  // Listed as a look runs, so it sees what the look will see.
  Program program = git_program(true);
  add_viewing_settings(program, {});
  const std::string listing = QIV_TRY(run(program, folder, {"config", "-z", "--list"}, timeout, stop));
  // Each setting is "<key>\n<value>\0", or "<key>\0" without a value; a key
  // is "filter.<name>.<variable>" and a name may hold dots.
  constexpr std::string_view kSection = "filter.";
  std::set<std::string> names;
  std::size_t start = 0;
  while (start < listing.size()) {
    const std::size_t end = std::min(listing.find('\0', start), listing.size());
    const std::string_view entry = std::string_view(listing).substr(start, end - start);
    start = end + 1;
    const std::size_t newline = entry.find('\n');
    if (newline == std::string_view::npos || newline + 1 == entry.size()) continue;
    const std::string_view key = entry.substr(0, newline);
    const std::size_t dot = key.rfind('.');
    if (!key.starts_with(kSection) || dot < kSection.size()) continue;
    const std::string_view variable = key.substr(dot + 1);
    if (variable == "clean" || variable == "smudge" || variable == "process") {
      names.emplace(key.substr(kSection.size(), dot - kSection.size()));
    }
  }
  return names;
}

GitAnswer git_read(const std::filesystem::path& folder, const GitArgs& args, std::chrono::seconds timeout,
                   std::stop_token stop) {
  const auto filters = QIV_TRY(configured_filters(folder, timeout, stop));
  Program program = git_program(true);
  add_viewing_settings(program, filters);
  return run(program, folder, args, timeout, std::move(stop));
}

GitAnswer git_write(const std::filesystem::path& folder, const GitArgs& args, std::chrono::seconds timeout,
                    std::stop_token stop) {
  return run(git_program(false), folder, args, timeout, std::move(stop));
}

GitAnswer gh_run(const std::filesystem::path& folder, const GitArgs& args, std::chrono::seconds timeout,
                 std::stop_token stop) {
  return run(gh_program(), folder, args, timeout, std::move(stop));
}

}  // namespace qiv::app::git
