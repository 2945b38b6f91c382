/*
 * Offers contained program runs to an agent as the action code.run and turns their results into
 * text for the model. A call is checked from the cheapest test to the dearest: action, project
 * folder, code, runtime, timeout, then an admission ticket, which moves into code_run_tracked
 * together with everything the run needs. The result comes back as JSON, which the renderer reads
 * field by field without trusting its shape. The tool itself is built once the entry check yields
 * a launcher, and it can also bring a folder of built-in skills in line with its runtimes.
 */
#include "qiv/exec/tool.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/exec/entry.hpp"
#include "qiv/os/sandbox.hpp"
#include "qiv/runtime/harness/turn_handlers.hpp"

namespace qiv::exec {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAction = "code.run";

// Anything but an array gives an empty list, and elements that are not strings are skipped, so a
// malformed result shortens the text instead of failing the render.
std::vector<std::string> strings_of(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& v : value) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Output that is only blanks becomes empty here, which lets the renderer leave out the whole
// stdout or stderr section.
std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
  return s;
}

// The sandbox probe runs once per program: bwrap either works on this
// machine or it does not.
const std::expected<void, std::string>& sandbox_state() {
  // A failure is kept as well: after the cause is repaired, health() reports the old error until
  // the program restarts.
  static const std::expected<void, std::string> state = os::sandbox_probe();
  return state;
}

// Tells a file that cannot be opened (nullopt) from an empty one (an empty string). Binary mode
// keeps the bytes as they are, which the exact comparison in write_skills needs.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Records the byte offset where each character starts, so the cut never falls inside a multi-byte
// character. With n = 3, "abcde" has 5 starts, cut is 2, and the result is "[2 earlier characters
// not shown]\ncde". The note comes on top of the n characters.
std::string keep_tail(std::string_view text, std::size_t n) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < text.size();) {
    starts.push_back(at);
    at += utf8::char_at(text, at).size;
  }
  if (starts.size() <= n) return std::string(text);
  const std::size_t cut = starts.size() - n;
  return "[" + std::to_string(cut) + " earlier characters not shown]\n" + std::string(text.substr(starts[cut]));
}

// With the limits 120 and 600, a timeout of 0 gives 1, 45 stays 45 and 9000 gives 600, while -5,
// 30.5 and "60" fall back to 120. A bad value never refuses the call.
std::int64_t code_run_timeout_seconds(const Json& input) {
  if (!input.is_object() || !input.contains("timeout")) return kDefaultTimeoutSeconds;
  const Json& t = input["timeout"];
  if (t.is_number_unsigned() || (t.is_number_integer() && t.get<std::int64_t>() >= 0)) {
    const auto n = t.get<std::uint64_t>();
    // The upper limit is applied while the number is still unsigned; cast first, a value above
    // INT64_MAX would turn negative and come out as 1 second.
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::min<std::uint64_t>(n, kMaxTimeoutSeconds)));
  }
  return kDefaultTimeoutSeconds;
}

// The order of the runtimes matters: the schema announces the first name as the default, and
// CodeRunAdapter::call takes the front of the same list.
runtime::ActionDescriptor code_run_tool_descriptor(const std::vector<std::shared_ptr<const CodeRuntime>>& runtimes) {
  std::vector<std::string> entries, names;
  for (const auto& r : runtimes) {
    entries.push_back(r->name() + " (" + r->describe() + ")");
    names.push_back(r->name());
  }
  auto d = runtime::ActionDescriptor::make(
      std::string(kAction),
      "Run a program in the project folder and get its output and the files it wrote. Runtimes: " +
          join_texts(entries, "; ") +
          ". The program reads and writes files only in the project folder (paths relative to it) and has no "
          "network. It is contained: the person's own programs (cargo, npm, git and the rest) are not there, so do "
          "not start them from it. A project's own commands (its tests, a build, its scripts) run with "
          "`process.start` when the session has a terminal: load it if it is not loaded yet. Only without a "
          "terminal, say they cannot be run here.",
      RiskTier::mutate);
  d.reuse = runtime::Reuse::stable;
  Json runtime_names = Json::array();
  for (const auto& n : names) runtime_names.push_back(n);
  d.input_schema = Json::object(
      {{"type", "object"},
       {"required", Json::array({"code"})},
       {"properties",
        Json::object(
            {{"purpose",
              Json::object({{"type", "string"},
                            {"description",
                             "what the run does, in one short sentence the person understands (no code words), e.g. "
                             "\"join the two sales files by customer and total each month\""}})},
             {"code", Json::object({{"type", "string"}, {"description", "the whole program"}})},
             {"runtime", Json::object({{"type", "string"},
                                       {"enum", runtime_names},
                                       {"description", "default " + (names.empty() ? std::string() : names[0])}})},
             {"timeout", Json::object({{"type", "integer"},
                                       {"description", "seconds, default " + std::to_string(kDefaultTimeoutSeconds) +
                                                           ", at most " + std::to_string(kMaxTimeoutSeconds)}})}})}});
  return d;
}

std::vector<runtime::ActionDescriptor> CodeRunAdapter::descriptors() const {
  return {code_run_tool_descriptor(tool_.runtimes)};
}

std::optional<std::string> CodeRunAdapter::summary() const {
  return "run a program, contained: the project's files only, no network, none of the person's programs";
}

// A closed admission is reported first, because no run can start until a restart. A failing
// sandbox makes the tool unavailable whatever the runtimes say, but their errors are listed with
// it. One failing runtime out of two leaves the tool healthy with no message; it is down when the
// number of notes equals the number of runtimes.
runtime::AdapterHealth CodeRunAdapter::health(std::stop_token) const {
  if (tool_.admission->is_closed()) return {"code cleanup did not finish; restart the app", false};
  std::vector<std::string> notes;
  for (const auto& r : tool_.runtimes) {
    if (auto ok = r->check(); !ok) notes.push_back(r->name() + ": " + ok.error());
  }
  if (const auto& sandbox = sandbox_state(); !sandbox) {
    notes.push_back("sandbox: " + sandbox.error());
    return {join_texts(notes, "; "), false};
  }
  if (notes.size() == tool_.runtimes.size()) return {join_texts(notes, "; "), false};
  return {"", true};
}

runtime::ToolResult CodeRunAdapter::call(std::string_view action, const Json& input,
                                         const runtime::CallContext& context) const {
  if (action != kAction) return std::unexpected(ToolError::unknown_action(std::string(action)));
  if (!context.workspace) {
    return std::unexpected(ToolError::bad_input(std::string(kAction), "there is no project folder to run in"));
  }
  // Past this check the input is known to be an object, which the later lookups of `runtime` rely
  // on. Code made only of whitespace is refused like missing code.
  const Json* code = input.is_object() && input.contains("code") ? &input["code"] : nullptr;
  if (code == nullptr || !code->is_string() || trim_unicode_whitespace(code->get_ref<const std::string&>()).empty()) {
    return std::unexpected(ToolError::bad_input(std::string(kAction), "`code` is the program to run"));
  }
  // Stays null when a runtime is named but not found, or when there are no runtimes; both end in
  // the error that lists the names. A `runtime` that is not a string counts as absent and gets the
  // first one.
  std::shared_ptr<const CodeRuntime> chosen;
  if (input.contains("runtime") && input["runtime"].is_string()) {
    for (const auto& r : tool_.runtimes) {
      if (r->name() == input["runtime"].get<std::string>()) chosen = r;
    }
  } else if (!tool_.runtimes.empty()) {
    chosen = tool_.runtimes.front();
  }
  if (!chosen) {
    std::vector<std::string> names;
    for (const auto& r : tool_.runtimes) names.push_back(r->name());
    return std::unexpected(ToolError::bad_input(std::string(kAction), "runtime is one of: " + join_texts(names, ", ")));
  }
  const std::int64_t timeout = code_run_timeout_seconds(input);
  std::error_code ec;
  // Resolves symbolic links and relative parts, so two spellings of one folder reach the admission
  // as the same path and its limit of one run per folder holds. A folder that does not exist ends
  // the call here, before a ticket is taken.
  const fs::path project = fs::canonical(*context.workspace, ec);
  if (ec) return std::unexpected(ToolError::io(ec.message()));

  // This can wait for a free place, and a stop of the call ends the wait. The ticket is moved on
  // below, so the run's thread, not this call, decides when the place is given back.
  auto ticket = tool_.admission->acquire(project, context.stop);
  if (!ticket) {
    switch (ticket.error()) {
      case CodeRunAdmission::Refusal::Closed:
        return std::unexpected(ToolError::tool_unavailable(
            std::string(kAction), "code runs are unavailable after incomplete cleanup; restart the app"));
      case CodeRunAdmission::Refusal::TooManyWaiting:
        return std::unexpected(
            ToolError::tool_unavailable(std::string(kAction), "too many code runs are already waiting"));
      case CodeRunAdmission::Refusal::Stopped: return std::unexpected(ToolError::tool("code run cancelled"));
      case CodeRunAdmission::Refusal::Ended: return std::unexpected(code_runs_ended());
    }
  }
  return code_run_tracked(std::move(*ticket), tool_, code->get<std::string>(), project, std::move(chosen), timeout,
                          context.stop);
}

std::optional<std::string> code_run_result_render(std::string_view action, const Json& v) {
  if (action != kAction) return std::nullopt;
  // Gives null for a missing key and for a value that is not an object, so every field read below
  // is optional.
  auto field = [&](const char* key) -> const Json* { return v.is_object() && v.contains(key) ? &v[key] : nullptr; };
  const auto files = field("files") ? strings_of(*field("files")) : std::vector<std::string>{};
  // -1 remains when the code is missing, not an integer, or above INT64_MAX, where a cast would
  // wrap. It also counts as a failure in the stderr test below.
  std::int64_t exit = -1;
  if (const Json* e = field("exit_code"); e && e->is_number_integer()) {
    if (e->is_number_unsigned()) {
      const auto u = e->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) exit = static_cast<std::int64_t>(u);
    } else {
      exit = e->get<std::int64_t>();
    }
  }
  std::string text;
  if (const Json* t = field("timed_out"); t && t->is_boolean() && t->get<bool>()) {
    text = "stopped: it ran past its timeout";
  } else {
    text = "exit " + std::to_string(exit);
  }
  if (!files.empty()) {
    text += "\nwrote " + join_texts(files, ", ");
    if (const Json* more = field("more_files"); more && more->is_number_integer() && more->get<std::int64_t>() > 0) {
      text += " and " + std::to_string(more->get<std::int64_t>()) + " more";
    }
  }
  if (const auto removed = field("removed") ? strings_of(*field("removed")) : std::vector<std::string>{};
      !removed.empty()) {
    text += "\nremoved " + join_texts(removed, ", ");
  }
  if (const auto no_copy = field("no_copy") ? strings_of(*field("no_copy")) : std::vector<std::string>{};
      !no_copy.empty()) {
    text += "\nno copy of the version before (too large): " + join_texts(no_copy, ", ");
  }
  auto stream = [&](const char* key) {
    const Json* s = field(key);
    return trim_end(s && s->is_string() ? s->get<std::string>() : std::string());
  };
  const std::string out = stream("stdout");
  const std::string err = stream("stderr");
  if (!out.empty()) text += "\nstdout:\n" + keep_tail(out, 4000);
  // Errors are shown when the program failed or printed nothing else. A run with exit 0, some
  // stdout and a few warnings shows no stderr; the same run with exit 1 shows both, stderr cut to
  // 2000 characters.
  if (!err.empty() && (out.empty() || exit != 0)) text += "\nstderr:\n" + keep_tail(err, 2000);
  return text;
}

std::shared_ptr<const runtime::harness::TurnHandler> code_run_renderer_new() {
  return runtime::harness::turn_handler_of([](std::string_view action, const Json& output) {
    // transform passes an empty optional through, so a result of another action yields no summary.
    return code_run_result_render(action, output).transform([](std::string text) {
      return runtime::harness::Summary{std::move(text), {}};
    });
  });
}

std::optional<CodeRunTool> run_code_tools_new(fs::path runs_root, std::vector<std::shared_ptr<const CodeRuntime>> runtimes) {
  auto launcher = run_code_entry_check();
  if (!launcher) return std::nullopt;
  // At most 2 runs at once and 8 waiting. runs_root is moved from here, so the code below must
  // read tool.runs_root.
  CodeRunTool tool{std::move(runtimes), std::move(*launcher), std::move(runs_root), CodeRunAdmission::create(2, 8), {}};
  // runs root = <store root>/exec/runs
  tool.masked.push_back(tool.runs_root.parent_path().parent_path());
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') tool.masked.emplace_back(home);
  return tool;
}

// Stops at the first error and leaves earlier changes in place; since each file is compared again,
// a later call picks up the rest.
std::expected<void, std::string> CodeRunTool::write_skills(const fs::path& folder) const {
  std::vector<BuiltInSkill> skills;
  for (const auto& r : runtimes) {
    for (auto& s : r->skills()) skills.push_back(std::move(s));
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec.message());
  // Collected first and removed afterwards, because deleting entries during the iteration leaves
  // open what the iterator still visits. Loose files in the folder are not touched.
  std::vector<fs::path> stale;
  for (const auto& entry : it) {
    std::error_code e;
    if (!entry.is_directory(e)) continue;
    const auto name = entry.path().filename().string();
    if (std::none_of(skills.begin(), skills.end(), [&](const BuiltInSkill& s) { return s.name == name; }))
      stale.push_back(entry.path());
  }
  for (const auto& p : stale) {
    fs::remove_all(p, ec);
    if (ec) return std::unexpected(ec.message());
  }
  for (const auto& s : skills) {
    const fs::path file = folder / s.name / "SKILL.md";
    // A missing file reads as nullopt, which never equals the text, so it is written too.
    if (read_file(file) == s.text) continue;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << s.text;
    // Closing before the test flushes the buffer, so a full disk shows up as an error here instead
    // of being lost in the destructor.
    out.close();
    if (!out) return std::unexpected("cannot write " + file.string());
  }
  return {};
}

}  // namespace qiv::exec
