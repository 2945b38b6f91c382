/*
 * Answers the desktop's Git calls by reading a fresh state of the project's repository, testing
 * the request against it, and running git or gh once the tests pass. Reads go straight to the
 * state or the diff, while calls that change something go through Changing, which holds one shared
 * lock around the folder lookup, the checks, the command and the closing state. A refusal travels
 * as the error text of std::expected, and QIV_TRY hands it up from whichever step met it. Checks
 * come before the first write, so a refused request leaves the repository as it was.
 */
#include "app/git/methods.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/git/runner.hpp"
#include "app/refusal.hpp"
#include "qiv/core/json_lookup.hpp"
#include "qiv/core/text.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::app::git {
namespace {

using namespace std::chrono_literals;
using ui::DevirirCallContext;
using ui::DevirirResult;

// The limit is inclusive: 500 paths pass and 501 are refused. It counts what chosen_paths kept, so
// dropped elements do not count and a repeated path counts each time.
constexpr std::size_t kMostChosenPaths = 500;

// The folder is looked up anew on each call from the project id in the context; a failed lookup
// passes on the engine's own message.
std::expected<std::filesystem::path, std::string> project_folder(const DevirirCallContext& context) {
  if (!context.engine) return refuse("no runtime");
  auto folder = context.engine->project_workspace(context.project);
  if (!folder) return refuse(folder.error().message());
  return std::move(*folder);
}

// The trimmed text under `key`; "<key> is required" when it is missing, not
// a text or blank.
std::expected<std::string, std::string> required_text(const Json& params, std::string_view key) {
  // The view stays empty unless a text is found, so a missing key, a wrong type and a blank text
  // all end in the same refusal. It points into params and is copied only on return.
  std::string_view text;
  if (params.is_object()) {
    auto it = params.find(std::string(key));
    if (it != params.end() && it->is_string()) text = it->get_ref<const std::string&>();
  }
  // Trimming comes before the emptiness test and before the caller's own checks: "  change a\n"
  // becomes "change a", which git_commit then accepts as one line.
  text = trim_unicode_whitespace(text);
  if (text.empty()) return refuse(std::string(key) + " is required");
  return std::string(text);
}

// The texts under `paths`, in order and as given; other elements are dropped.
std::expected<std::vector<std::string>, std::string> chosen_paths(const Json& params) {
  // Paths are not trimmed, since a space can belong to a file name. [3, "a.txt"] gives just
  // "a.txt", while an empty text is kept here and refused later by check_listed_path.
  std::vector<std::string> paths;
  if (params.is_object()) {
    auto it = params.find("paths");
    if (it != params.end() && it->is_array()) {
      for (const auto& element : *it) {
        if (element.is_string()) paths.push_back(element.get<std::string>());
      }
    }
  }
  if (paths.empty()) return refuse("choose at least one file");
  if (paths.size() > kMostChosenPaths) return refuse("too many files selected");
  return paths;
}

// Finds the state's entry whose path equals the given one exactly, or null when there is none or
// the state has no list of files. The pointer leads into state, so it must not outlive it.
const Json* listed_file(const Json& state, std::string_view path) {
  auto files = state.find("files");
  if (files == state.end() || !files->is_array()) return nullptr;
  for (const auto& file : *files) {
    auto listed = file.find("path");
    if (listed != file.end() && listed->is_string() && listed->get_ref<const std::string&>() == path) return &file;
  }
  return nullptr;
}

// Lets a path through only when the fresh state lists it. Outside a repository there is no list,
// so git_diff answers there that the file changed.
std::expected<void, std::string> check_listed_path(const Json& state, std::string_view path) {
  // A NUL would end a program argument early, so git would be given a shorter name than the one
  // checked.
  if (path.empty() || path.find('\0') != std::string_view::npos) return refuse("invalid path");
  if (listed_file(state, path) == nullptr) return refuse("the file changed since the view was refreshed");
  return {};
}

// An unlisted path, or an entry without a kind, counts as tracked and gets no intent-to-add mark.
bool is_untracked(const Json& state, std::string_view path) {
  const Json* file = listed_file(state, path);
  return file != nullptr && file->value("kind", "") == "untracked";
}

// The state's checks read exact JSON values.
bool is_true(const Json& state, std::string_view key) {
  // A missing key or another type is neither true nor false, so is_false is not the opposite of
  // is_true. A state that says nothing about "conflicted" thus fails the commit's check instead of
  // passing it.
  auto it = state.find(std::string(key));
  return it != state.end() && it->is_boolean() && it->get<bool>();
}
bool is_false(const Json& state, std::string_view key) {
  auto it = state.find(std::string(key));
  return it != state.end() && it->is_boolean() && !it->get<bool>();
}
// Without a count the branch is not ahead. One that has no upstream therefore passes this check
// and is stopped by the upstream check after it.
bool is_ahead(const Json& state) {
  auto it = state.find("ahead");
  if (it == state.end()) return false;
  // The unsigned form is tried first because is_number_integer also holds for unsigned values, and
  // a very large one read as signed could turn negative.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() > 0;
  return it->is_number_integer() && it->get<std::int64_t>() > 0;
}
// A null or empty text fails as a missing key does, which is how a branch without an upstream is
// told apart.
bool is_text(const Json& state, std::string_view key) {
  auto it = state.find(std::string(key));
  return it != state.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// The folder that listed paths are relative to.
std::filesystem::path root_of(const Json& state, const std::filesystem::path& folder) {
  const std::string root = json_text_or_empty(state, "root");
  return root.empty() ? folder : std::filesystem::path(root);
}

// A listed path as git takes it: the file of that name, never a pattern
// (":(exclude)a.txt" and "*.txt" are names a file can have).
std::string literal(std::string_view path) { return ":(literal)" + std::string(path); }

// The head must already end in "--", so that what follows is read as paths. {"add",
// "--intent-to-add", "--"} with "*.txt" gains ":(literal)*.txt".
GitArgs joined(GitArgs head, const std::vector<std::string>& paths) {
  for (const auto& path : paths) head.push_back(literal(path));
  return head;
}

// The worktree side of a file that a configured filter rewrites is only
// comparable through that filter, which a look does not run.
std::expected<void, std::string> check_unfiltered(const std::filesystem::path& root, const std::string& path,
                                                  std::stop_token stop) {
  // With no filter configured there is no program git could run, so the attribute need not be
  // asked for.
  const auto filters = QIV_TRY(configured_filters(root, 5s, stop));
  if (filters.empty()) return {};
  // "<path>\0filter\0<value>\0"; the path is a name here, not a pattern.
  const std::string answer = QIV_TRY(git_read(root, {"check-attr", "-z", "filter", "--", path}, 5s, stop));
  // For "a.txt\0filter\0evil\0" name_end is 5 and value_start is 12, the NUL before the value; the
  // next NUL is at 17, so 17 - 12 - 1 = 4 characters are taken from 13, giving "evil".
  const std::size_t name_end = answer.find('\0');
  const std::size_t value_start = name_end == std::string::npos ? name_end : answer.find('\0', name_end + 1);
  if (value_start == std::string::npos) return {};
  const std::string value = answer.substr(value_start + 1, answer.find('\0', value_start + 1) - value_start - 1);
  // An attribute may name a filter that no setting defines. Git has nothing to run for it, so the
  // diff goes ahead.
  if (!filters.contains(value)) return {};
  return refuse("the difference is not shown: Git would run the repository's filter \"" + value +
                "\" to make it, and a look runs nothing the repository names");
}

// The condition is already worked out when the list is built; only the choice of message depends
// on the order. The messages are views, so they must be literals or outlive the check.
struct Check {
  bool passes;
  std::string_view message;
};

// A changing method: under the lock from before the folder lookup until the
// fresh state is read.
class Changing {
 public:
  // Copies share the lock and the settings, so the handlers that each hold a copy still exclude
  // one another.
  Changing(GitWriteLock lock, std::shared_ptr<const GitMethodSettings> settings)
      : lock_(std::move(lock)), settings_(std::move(settings)) {}

  // Body gets the folder and returns the whole answer. Since held lives until that answer is
  // built, the state read at the end of Body is still under the lock.
  template <typename Body>
  DevirirResult run(std::string_view method, const DevirirCallContext& context, Body&& body) const {
    // The wait ends early when the call is stopped; nothing has been touched by then.
    auto held = lock_->acquire(context.stop);
    if (!held) return refuse(ui::kCallStopped);
    // The callback runs with the lock held, so one that blocks keeps the other changing calls
    // waiting.
    if (settings_->locked) settings_->locked(method);
    const auto folder = QIV_TRY(project_folder(context));
    return body(folder);
  }

 private:
  GitWriteLock lock_;
  std::shared_ptr<const GitMethodSettings> settings_;
};

// Takes no lock, so it can answer while a commit or pull is running. The path is checked against
// the state first, then the filter, and git diff runs last.
DevirirResult git_diff(const GitSettings& settings, const DevirirCallContext& context, const Json& params) {
  const auto folder = QIV_TRY(project_folder(context));
  const std::string path = QIV_TRY(required_text(params, "path"));
  // Only the JSON value true asks for the staged side; "yes", 1 or a missing key mean the
  // worktree.
  const bool staged = params.is_object() && params.value("staged", Json()) == Json(true);
  const Json state = QIV_TRY(git_state(folder, settings, context.stop));
  QIV_TRY(check_listed_path(state, path));
  const auto root = root_of(state, folder);
  // The staged side compares what is stored, which no filter touches.
  if (!staged) QIV_TRY(check_unfiltered(root, path, context.stop));
  // The first two options keep configured diff programs and text conversions from running.
  // Ignoring dirty submodules keeps git from examining the worktrees of repositories inside this
  // one.
  GitArgs args = {"diff",       "--no-ext-diff",     "--no-textconv",
                  "--no-color", "--submodule=short", "--ignore-submodules=dirty"};
  if (staged) args.push_back("--cached");
  args.insert(args.end(), {"--", literal(path)});
  std::string text = QIV_TRY(git_read(root, args, 10s, context.stop));
  Json answer = Json::object();
  answer["path"] = path;
  answer["staged"] = staged;
  answer["text"] = std::move(text);
  return answer;
}

// The input is checked before the state is read, and every path before the first write. New files
// are then marked, the chosen paths committed, and the marks taken back if that fails.
DevirirResult git_commit(const GitSettings& settings, const std::filesystem::path& folder,
                         const DevirirCallContext& context, const Json& params) {
  const std::string message = QIV_TRY(required_text(params, "message"));
  if (message.find_first_of("\n\r") != std::string::npos) return refuse("the commit message must be one line");
  const auto paths = QIV_TRY(chosen_paths(params));
  const Json state = QIV_TRY(git_state(folder, settings, context.stop));
  if (!is_true(state, "available")) return refuse("this project is not a Git repository");
  // This comes before the paths are checked, so during a merge the conflict is reported even for a
  // path that is not listed.
  if (!is_false(state, "conflicted")) return refuse("resolve conflicts before committing");
  for (const auto& path : paths) QIV_TRY(check_listed_path(state, path));
  std::vector<std::string> untracked;
  for (const auto& path : paths) {
    if (is_untracked(state, path)) untracked.push_back(path);
  }
  const auto root = root_of(state, folder);
  // A commit limited to paths refuses a path git does not know, so untracked files first get an
  // empty index entry. Tracked files need none.
  if (!untracked.empty()) QIV_TRY(git_write(root, joined({"add", "--intent-to-add", "--"}, untracked), 30s, context.stop));
  // With --only the commit takes the worktree contents of the named paths; what is staged for
  // other files stays staged and out of the commit.
  auto committed = git_write(root, joined({"commit", "--only", "-m", message, "--"}, paths), 60s, context.stop);
  if (!committed) {
    // New files go back to untracked, so a failed commit changes nothing.
    if (!untracked.empty() && !git_write(root, joined({"reset", "--"}, untracked), 15s, context.stop)) {
      (void)git_write(root, joined({"rm", "--cached", "--"}, untracked), 15s, context.stop);
    }
    // The commit's own error is answered, whatever came of the undoing.
    return refuse(committed.error());
  }
  return git_state(folder, settings, context.stop);
}

// Runs the checks in order, then the command, then reads the state afresh.
DevirirResult checked_command(const GitSettings& settings, const std::filesystem::path& folder,
                              const DevirirCallContext& context, const std::vector<Check>& checks,
                              const std::function<GitAnswer()>& command) {
  // The first failing check decides the answer, so the order of the list is the order in which a
  // user is told what to put right.
  for (const auto& check : checks) {
    if (!check.passes) return refuse(check.message);
  }
  QIV_TRY(command());
  return git_state(folder, settings, context.stop);
}

// Being clean is checked before being ahead, so with both problems the worktree is named first.
// --ff-only makes git refuse when the branches have parted, so no merge commit arises.
DevirirResult git_pull(const GitSettings& settings, const std::filesystem::path& folder,
                       const DevirirCallContext& context, const Json&) {
  const Json state = QIV_TRY(git_state(folder, settings, context.stop));
  return checked_command(settings, folder, context,
                         {{is_true(state, "available"), "this project is not a Git repository"},
                          {is_false(state, "detached"), "switch to a branch first"},
                          {is_true(state, "clean"), "pull needs a clean worktree"},
                          {!is_ahead(state), "push local commits before pulling"},
                          {is_text(state, "upstream"), "set an upstream before pulling"}},
                         [&] { return git_write(folder, {"pull", "--ff-only"}, 120s, context.stop); });
}

// Uncommitted changes do not stand in the way, as a push sends commits only; an unfinished
// conflict does.
DevirirResult git_push(const GitSettings& settings, const std::filesystem::path& folder,
                       const DevirirCallContext& context, const Json&) {
  const Json state = QIV_TRY(git_state(folder, settings, context.stop));
  return checked_command(settings, folder, context,
                         {{is_true(state, "available"), "this project is not a Git repository"},
                          {is_false(state, "detached"), "switch to a branch first"},
                          {is_false(state, "conflicted"), "resolve conflicts before pushing"},
                          {is_text(state, "upstream"), "set an upstream before pushing"}},
                         [&] { return git_write(folder, {"push"}, 120s, context.stop); });
}

DevirirResult pr_create(const GitSettings& settings, const std::filesystem::path& folder,
                        const DevirirCallContext& context, const Json&) {
  const Json state = QIV_TRY(git_state(folder, settings, context.stop));
  // An absent forge becomes an empty object, so the lookups below find nothing and the earlier
  // checks get to answer.
  const Json forge = state.value("forge", Json::object());
  // The iterator belongs to the local forge, which lives until checked_command has returned.
  const auto pull_request = forge.find("pull_request");
  const std::string branch = json_text_or_empty(state, "branch");
  const std::string default_branch = json_text_or_empty(forge, "default_branch");
  return checked_command(
      settings, folder, context,
      {{is_true(state, "available"), "this project is not a Git repository"},
       {is_false(state, "detached"), "switch to a branch first"},
       {!is_ahead(state), "push this branch before creating a pull request"},
       {is_text(state, "upstream"), "push this branch and set its upstream first"},
       {json_text_or_empty(forge, "kind") == "github", "this remote does not support pull requests yet"},
       {is_true(forge, "authenticated"), "sign in with GitHub CLI first"},
       {pull_request == forge.end() || pull_request->is_null(), "this branch already has a pull request"},
       {!default_branch.empty(), "the repository has no default branch"}},
      [&] {
        // The branch and the base come from the state that was just checked. Capturing them by
        // reference holds because the command runs before this function returns.
        return gh_run(folder, {"pr", "create", "--fill", "--head", branch, "--base", default_branch}, 120s,
                      context.stop);
      });
}

}  // namespace

// The handlers keep their own shares of the lock and the settings, so they go on working if the
// caller drops the returned lock. Keeping it lets the caller see who waits.
GitWriteLock register_git_methods(ui::DevirirApp& app, GitMethodSettings settings) {
  auto lock = std::make_shared<CancellableMutex>();
  auto shared = std::make_shared<const GitMethodSettings>(std::move(settings));
  const Changing changing(lock, shared);
  const auto project = ui::DevirirScope::project;
  app.method(
      "devirir.git_state",
      [shared](const DevirirCallContext& context, const Json&) -> DevirirResult {
        const auto folder = QIV_TRY(project_folder(context));
        return git_state(folder, shared->git, context.stop);
      },
      project);
  app.method(
      "devirir.git_diff",
      [shared](const DevirirCallContext& context, const Json& params) { return git_diff(shared->git, context, params); },
      project);
  using Change = DevirirResult (*)(const GitSettings&, const std::filesystem::path&, const DevirirCallContext&,
                                   const Json&);
  // The names are literals, so the views that the handlers capture stay valid after this array is
  // gone.
  const std::pair<std::string_view, Change> changing_methods[] = {{"devirir.git_commit", git_commit},
                                                                  {"devirir.git_pull", git_pull},
                                                                  {"devirir.git_push", git_push},
                                                                  {"devirir.pr_create", pr_create}};
  for (const auto& entry : changing_methods) {
    app.method(
        std::string(entry.first),
        [changing, shared, name = entry.first, change = entry.second](const DevirirCallContext& context, const Json& params) {
          // Capturing by reference is enough here, because run calls the body before it returns.
          return changing.run(name, context, [&](const std::filesystem::path& folder) {
            return change(shared->git, folder, context, params);
          });
        },
        project);
  }
  return lock;
}

}  // namespace qiv::app::git
