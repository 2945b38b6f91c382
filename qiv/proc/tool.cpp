/*
 * Turns the JSON calls process.start, process.list and process.stop into registry operations, and
 * their results into text for the model. A call is matched by action name, its fields are read
 * leniently, and the registry's Info goes back as JSON, with the end of the output added for a
 * start or a single listing. ProcessResultRenderer later reads that same JSON, so a key renamed on
 * one side has to be renamed on the other. Listing and stopping are bound to the call's workspace;
 * without one, no process is found and none can be started.
 */
#include "qiv/proc/tool.hpp"

#include "qiv/core/json_lookup.hpp"
#include "qiv/core/text.hpp"
#include "qiv/os/paths.hpp"
#include "qiv/proc/limits.hpp"
#include "qiv/proc/text.hpp"
#include "qiv/runtime/harness/turn_handlers.hpp"

namespace qiv::proc {

namespace {

using runtime::ActionDescriptor;
using runtime::Reuse;
using runtime::ToolError;

// An empty description leaves the key out of the schema instead of writing an empty string.
Json string_property(std::string description = {}) {
  Json p = Json::object({{"type", "string"}});
  if (!description.empty()) p["description"] = std::move(description);
  return p;
}

// A key in more replaces one of the same name from info_json.
Json with_fields(const Info& info, std::initializer_list<std::pair<const char*, Json>> more) {
  Json out = info_json(info);
  for (const auto& [key, value] : more) out[key] = value;
  return out;
}

// Whether the call may see the process: its project is the call's project
// folder or lies inside it.
bool visible(const Info& info, const runtime::CallContext& context) {
  // Without a workspace nothing is visible. The process's project has to lie within the workspace,
  // not the other way round: a call in a subfolder does not see a process of the parent project.
  return context.workspace && os::path_within(std::filesystem::path(info.project), *context.workspace);
}

// Used both for an unknown id and for a process of another project, so the answer does not tell a
// caller which of the two it was.
ToolError no_process(std::string_view action, std::string_view id) {
  return ToolError::bad_input(std::string(action), "there is no process `" + std::string(id) + "`");
}

}  // namespace

// The cap is applied in 64 bits before the cast, so a huge number becomes kMaxWaitSeconds and does
// not wrap. Negative numbers, fractions, strings and null give kDefaultWaitSeconds; 0 is kept and
// means no waiting.
int wait_seconds(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<int>(std::min<std::uint64_t>(value.get<std::uint64_t>(), kMaxWaitSeconds));
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0) return static_cast<int>(std::min<std::int64_t>(n, kMaxWaitSeconds));
  }
  return kDefaultWaitSeconds;
}

// Unsigned and signed values are read as their own type, so a number above the signed range is
// refused and not misread as negative. 65535 passes, 65536 and -1 give none.
std::optional<std::uint16_t> port_of(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= 65535) return static_cast<std::uint16_t>(n);
    return std::nullopt;
  }
  const auto n = value.get<std::int64_t>();
  if (n < 0 || n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

namespace {

std::vector<ActionDescriptor> build_process_tool_descriptors() {
  auto start = ActionDescriptor::make(
                   "process.start",
                   "Run a command in the project with the person's own shell, programs and settings (their PATH: "
                   "cargo, npm, python and the rest): the project's tests, a build, a dev server, a watcher. It keeps "
                   "running after this call; the person sees its output and can stop it. Answers once it is ready (a "
                   "local address in its output answers), has ended (with its exit code), or `wait` passed, with the "
                   "end of its output; `process.list` with its id reads more. For tests or a build, pass a `wait` "
                   "long enough for it to end. To show the person its page, pass `open`.",
                   RiskTier::mutate)
                   .with_grant("process.start", {"command", "folder"});
  start.reuse = Reuse::volatile_;
  // Only command is required, which matches call: a missing port or open is left unset, and a
  // missing wait takes the default. The limits in the text of wait come from the constants, so
  // they follow a change there.
  start.input_schema = Json::object(
      {{"type", "object"},
       {"properties",
        Json::object({{"command", string_property("the command line, as typed in a terminal (\"npm run dev\")")},
                      {"folder", string_property("where to run it, inside the project (\"web\"); default the project "
                                                 "folder")},
                      {"port", Json::object({{"type", "integer"},
                                             {"description", "a port that answers when it is ready, when its output "
                                                             "prints no address"}})},
                      {"open", string_property("a path to open in the person's browser view once ready (\"/home\")")},
                      {"wait", Json::object({{"type", "integer"},
                                             {"description", "seconds to wait for ready, default " +
                                                                 std::to_string(kDefaultWaitSeconds) + ", at most " +
                                                                 std::to_string(kMaxWaitSeconds)}})}})},
       {"required", Json::array({"command"})}});
  auto list = ActionDescriptor::make("process.list",
                                     "The project processes: each one's state and address. With `id`, that one with "
                                     "the end of its output (errors, the address).",
                                     RiskTier::observe);
  list.reuse = Reuse::volatile_;
  list.input_schema = Json::object({{"type", "object"}, {"properties", Json::object({{"id", string_property()}})}});
  auto stop = ActionDescriptor::make("process.stop", "Stop a process QIV started, with everything it started.",
                                     RiskTier::observe);
  stop.reuse = Reuse::volatile_;
  stop.input_schema = Json::object({{"type", "object"},
                                    {"properties", Json::object({{"id", string_property()}})},
                                    {"required", Json::array({"id"})}});
  // The order start, list, stop is promised in the header.
  return {std::move(start), std::move(list), std::move(stop)};
}

}  // namespace

runtime::DescriptorList process_tool_descriptor_list() {
  // Created on the first call and deliberately never deleted, so no destructor runs at program
  // exit while something may still use the list.
  static auto& kept = *new runtime::KeptDescriptors;
  return kept.get({}, [](const std::vector<std::string>&) { return build_process_tool_descriptors(); });
}

// Each action's branch returns, so the code after the process.start check handles only that
// action. Expected failures come back as std::unexpected with a ToolError.
runtime::ToolResult ProcessTools::call(std::string_view action, const Json& input,
                                       const runtime::CallContext& context) const {
  if (action == "process.list") {
    // Null when the input is not an object or has no id. An id that is empty or not a string is
    // treated the same way below and gives the full list, not an error.
    const Json* id = input.is_object() && input.contains("id") ? &input["id"] : nullptr;
    if (id != nullptr && id->is_string() && !id->get<std::string>().empty()) {
      const std::string wanted = id->get<std::string>();
      const auto info = registry_->info(wanted);
      if (!info || !visible(*info, context)) return std::unexpected(no_process(action, wanted));
      runtime::ToolOutput out;
      // The tail is a second registry lookup, which can yield nothing even though info was found;
      // the output is then an empty string.
      out.value = with_fields(*info, {{"output", registry_->output_tail(wanted, kListTail).value_or("")}});
      return out;
    }
    Json processes = Json::array();
    for (const auto& info : registry_->list()) {
      if (visible(info, context)) processes.push_back(info_json(info));
    }
    runtime::ToolOutput out;
    out.value = Json::object({{"processes", std::move(processes)}});
    return out;
  }
  if (action == "process.stop") {
    // Unlike process.list, a stop has no meaning without an id, so a missing one is an error.
    if (!input.is_object() || !input.contains("id") || !input["id"].is_string()) {
      return std::unexpected(ToolError::bad_input("process.stop", "`id` is the process to stop (process.list)"));
    }
    const std::string id = input["id"].get<std::string>();
    std::optional<Info> stopped;
    // The workspace goes along with the id, so the project check belongs to the stop itself. With
    // no workspace stopped stays empty and the answer is that there is no such process.
    if (context.workspace) stopped = stop_in_project(*registry_, id, *context.workspace);
    if (!stopped) return std::unexpected(no_process(action, id));
    runtime::ToolOutput out;
    out.value = info_json(*stopped);
    return out;
  }
  if (action != "process.start") return std::unexpected(ToolError::unknown_action(std::string(action)));

  if (!context.workspace) {
    return std::unexpected(ToolError::bad_input("process.start", "there is no project folder to run in"));
  }
  const std::filesystem::path project = *context.workspace;
  const std::string command = json_text_or_empty(input, "command");
  // Checked before the registry is touched, so a refused command leaves nothing started.
  if (controls_desktop_app(command)) {
    return std::unexpected(ToolError::bad_input(
        "process.start", "project processes do not open or control desktop apps; use the Computer capability"));
  }
  const std::string folder = json_text_or_empty(input, "folder");
  // A null value for absent keys. member returns a reference, so this has to outlive its uses; a
  // temporary inside the lambda would dangle. Null then reads as no port, no open and the default
  // wait.
  const Json empty;
  const auto member = [&](const char* key) -> const Json& {
    return input.is_object() && input.contains(key) ? input[key] : empty;
  };
  const auto port = port_of(member("port"));
  std::optional<std::string> open;
  if (member("open").is_string()) open = member("open").get<std::string>();
  const int wait = wait_seconds(member("wait"));

  // Has to be asked before start: afterwards the new process would itself be the live duplicate
  // and already would be true for each successful start. The folder is normalized here so that
  // "./web/" and "web" compare equal.
  const bool already = registry_->find_live_duplicate(project, normalize_folder(folder), command).has_value();
  auto started = registry_->start(project, folder, command, port, std::move(open), context.stop);
  if (!started) return std::unexpected(ToolError::tool(started.error().text()));

  // The state at the time of starting, kept as the answer if the entry can no longer be found
  // below.
  Info info = started->info;
  if (const auto entry = registry_->find(info.id)) {
    // A steady clock, so a change of the system time neither shortens nor stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
    while (true) {
      // The generation is read before the state. A change that comes between the state check and
      // the wait has then already moved past seen, so wait_past returns at once; read the other
      // way round, that change could be missed until the deadline.
      const std::uint64_t seen = entry->wake().generation();
      // Ready, exited and stopped all end the wait.
      if (entry->state() != State::running) break;
      // Ends the waiting only; this loop does not stop the process. With a wait of 0 the deadline
      // has passed at the first check, so the call answers straight away.
      if (std::chrono::steady_clock::now() >= deadline || context.stop.stop_requested()) break;
      entry->wake().wait_past(seen, deadline, context.stop);
    }
    // Read again after the loop, so the answer carries the state, address or exit code reached
    // during the wait.
    info = entry->info();
  }
  runtime::ToolOutput out;
  out.value = with_fields(info, {{"already_running", already},
                                 {"output", registry_->output_tail(info.id, kStartTail).value_or("")}});
  return std::move(out).with_paths({info.command});
}

std::string process_line(const Json& process) {
  auto field = [&](const char* key) {
    const auto it = process.is_object() ? process.find(key) : process.end();
    return process.is_object() && it != process.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string line = field("id") + " " + field("command");
  const std::string folder = field("folder");
  if (!folder.empty()) line += " (in " + folder + ")";
  line += ": ";
  const std::string state = field("state");
  if (state == "exited") {
    // Stays -1 when the code is missing, not an integer, or an unsigned value too large for
    // int64_t.
    std::int64_t code = -1;
    if (process.is_object() && process.contains("code") && process["code"].is_number_integer()) {
      if (process["code"].is_number_unsigned()) {
        const auto u = process["code"].get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) code = static_cast<std::int64_t>(u);
      } else {
        code = process["code"].get<std::int64_t>();
      }
    }
    line += "ended, exit " + std::to_string(code);
  } else if (state == "ready") {
    line += "ready at " + field("url");
  } else if (state == "stopped") {
    line += "stopped";
  } else {
    // Reached by "running" and by any state not named above. An address may already be known here
    // although the process is not marked ready.
    const std::string url = field("url");
    line += url.empty() ? std::string("running") : "running, address " + url;
  }
  return line;
}

std::optional<runtime::harness::Summary> ProcessResultRenderer::present(std::string_view action, const Json& result) const {
  if (action != "process.start" && action != "process.list" && action != "process.stop") return std::nullopt;
  runtime::harness::Summary rendered;
  // Chosen by the shape of the result, not by the action: process.list with an id returns a single
  // process and takes the path below, where its output is shown.
  if (result.is_object() && result.contains("processes") && result["processes"].is_array()) {
    const auto& all = result["processes"];
    // An empty list gets words of its own, since the loop would leave the text empty.
    if (all.empty()) {
      rendered.text = "no processes";
      return rendered;
    }
    for (const auto& p : all) {
      if (!rendered.text.empty()) rendered.text += "\n";
      rendered.text += process_line(p);
    }
    return rendered;
  }
  rendered.text = process_line(result);
  if (result.is_object()) {
    // Compares with the JSON value true, so a string "true" or a number does not count.
    if (result.contains("already_running") && result["already_running"] == true) {
      rendered.text += " (it was already running)";
    }
    // Still running after a start means that the wait ended before the process was ready, so the
    // model is told where to look later. The same state in a list gets no such note.
    if (action == "process.start" && result.contains("state") && result["state"] == "running") {
      rendered.text += "; no address answers yet (process.list with its id shows its output later)";
    }
    if (result.contains("output") && result["output"].is_string()) {
      const std::string output = result["output"].get<std::string>();
      const std::string_view kept = trim_unicode_whitespace(output);
      if (!kept.empty()) {
        // kept points into output, so its offset plus its size marks where the trailing white
        // space begins. Copying from 0 keeps the indentation of the first line: "  ok\n" has
        // offset 2 and size 2, which gives "  ok".
        rendered.text += "\noutput:\n" + output.substr(0, static_cast<std::size_t>(kept.data() - output.data()) + kept.size());
      }
    }
  }
  return rendered;
}

std::shared_ptr<const runtime::harness::TurnHandler> process_result_presenter() {
  // The renderer holds no state, so a new one for each result costs nothing and the handler has
  // nothing to keep alive.
  return runtime::harness::turn_handler_of(
      [](std::string_view action, const Json& result) { return ProcessResultRenderer{}.present(action, result); });
}

}  // namespace qiv::proc
