/*
 * Carries out one run as a chain of requests, where an answer decides what is sent next: the
 * capabilities from initialize decide whether an earlier session is tried, and the session id from
 * opening goes into the later requests. A failed step ends the run with a text, except a failed
 * load, which falls back to a new session. The update state is shared with the connection; the
 * session id is stored in it, and the answer text and cost are read from it once the prompt has
 * been answered.
 */
#include "qiv/acp/json_fields.hpp"
#include "qiv/acp/session.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/runtime/events/harness_event.hpp"

namespace qiv::acp {
namespace {

constexpr std::string_view kLogTarget = "qiv_acp::client";

// Reads one count and gives 0 for a value that is missing, negative, fractional or not a number.
// Larger values are capped and do not wrap: 5000000000 becomes 4294967295.
std::uint32_t token_count(const Json& usage, std::string_view key) {
  const Json& value = field(usage, key);
  if (!value.is_number_unsigned()) return 0;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(value.get<std::uint64_t>(), std::numeric_limits<std::uint32_t>::max()));
}

// Looks in agentInfo first and in _meta second. An empty result means the version is unknown,
// which matches no non-empty prefix, so a row with checked versions refuses it.
std::string connector_version(const Json& answer) {
  if (const Json& v = field(field(answer, "agentInfo"), "version"); v.is_string()) {
    return v.get<std::string>();
  }
  if (const Json& v = field(field(answer, "_meta"), "agentVersion"); v.is_string()) {
    return v.get<std::string>();
  }
  return "";
}

// Sends one ModelCall event for the whole prompt, or nothing when the answer has no usage object
// or nobody listens.
void report_usage(const Json& answer, const std::optional<std::string>& model, std::uint64_t elapsed_ms,
                  const EventSink& events) {
  const Json* usage = &field(answer, "usage");
  if (usage->is_null()) usage = &field(field(answer, "_meta"), "usage");
  if (!usage->is_object() || !events) return;
  // Held in 64 bits so that the sum of three 32-bit counts below cannot wrap before it is capped.
  const std::uint64_t input = token_count(*usage, "inputTokens");
  const std::uint32_t read = token_count(*usage, "cachedReadTokens");
  // Two names for cache writes are read and the larger is taken, not the sum, so 300 under both
  // names counts as 300 and not 600.
  const std::uint32_t writes =
      std::max(token_count(*usage, "cachedWriteTokens"), token_count(*usage, "cacheCreationTokens"));
  // The prompt total includes the cached parts: input 100, read 2000 and writes 300 give 2400
  // prompt tokens, of which 2000 are also reported as cached.
  const std::uint64_t prompt = input + read + writes;
  events(runtime::event::ModelCall{
      .role = "reason",
      .model = model.value_or(""),
      .usage = model::Usage{.prompt_tokens = static_cast<std::uint32_t>(
                                std::min<std::uint64_t>(prompt, std::numeric_limits<std::uint32_t>::max())),
                            .completion_tokens = token_count(*usage, "outputTokens"),
                            .measured = true,
                            .cached_tokens = read,
                            .cache_write_tokens = writes},
      .elapsed_ms = elapsed_ms,
      .first_token_ms = std::nullopt,
      .retries = 0,
  });
}

}  // namespace

// The first three keys are present even when their values are unknown, as null; mark is left out
// when it is empty.
Json worker_checkpoint(const ProcessMark& process, const std::optional<std::string>& session) {
  Json out{{"group", process.pid ? Json(static_cast<std::uint64_t>(*process.pid)) : Json()},
           {"started", process.started ? Json(*process.started) : Json()},
           {"session", session ? Json(*session) : Json()}};
  if (!process.mark.empty()) out["mark"] = process.mark;
  return out;
}

WorkerResult acp_session_run(const SessionRun& run) {
  auto& connection = run.connection;
  auto& state = run.state;
  const auto& row = run.row;
  const auto& request = run.request;
  // Updates are ignored by default, so what arrives during the setup requests stays out of the
  // answer. Only the prompt below turns this off.
  auto ask = [&](std::string_view method, Json params, bool ignore_updates = true) {
    return connection.request(method, std::move(params), state, request, ignore_updates);
  };

  // File access and the terminal are declared as not provided by this side.
  auto init = ask("initialize", Json{{"protocolVersion", 1},
                                     {"clientCapabilities",
                                      {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}}});
  if (!init) return std::unexpected(std::move(init.error()));

  const auto version = connector_version(*init);
  log::info(kLogTarget, "started", {{"worker", row.id}, {"version", version}});
  // Checked before a session is opened or a task sent. Versions are compared as text prefixes, so
  // "0.16." accepts "0.16.3" but not "0.17.0"; an empty list accepts any version.
  if (!row.checked_versions.empty() &&
      std::ranges::none_of(row.checked_versions, [&](const std::string& prefix) { return version.starts_with(prefix); })) {
    return std::unexpected("is not used: QIV was not checked with this version of its connector (" + row.connector +
                           " " + (version.empty() ? std::string("of unknown version") : version) +
                           "; checked: " + join_texts(row.checked_versions, ", ") +
                           "), and its changes could skip QIV's questions");
  }

  const auto model = request.model ? request.model : row.default_model;
  // The metadata must be complete before opening, because session/load and session/new both carry
  // it. For Claude Code this is where the model is chosen; Grok gets it in a separate request
  // after opening.
  Json meta = row.session_meta ? row.session_meta() : Json();
  if (row.kind == ProgramKind::claude_code && model) meta["claudeCode"]["options"]["model"] = *model;
  // Saved values are raw bytes that may not be valid UTF-8, which JSON text has to be, so bad
  // bytes are replaced.
  for (const auto& [name, value] : run.saved_home) meta["claudeCode"]["options"]["env"][name] = utf8::decode_lossy(value);

  const std::string folder = state.folder.string();
  Json opened;
  bool loaded = false;
  // Only a literal true counts; a missing or different value means the agent cannot load.
  const bool can_load = field(field(*init, "agentCapabilities"), "loadSession") == Json(true);
  if (can_load && run.earlier_session) {
    auto load = ask("session/load",
                    Json{{"sessionId", *run.earlier_session}, {"cwd", folder}, {"mcpServers", Json::array()}, {"_meta", meta}});
    if (load) {
      opened = load->is_object() ? std::move(*load) : Json::object();
      // A load answer need not repeat the session id, so the id asked for is filled in and the
      // code below can treat both ways of opening alike.
      opened["sessionId"] = *run.earlier_session;
      loaded = true;
    } else {
      // Not fatal: loaded stays false, so a new session is opened next.
      log::info(kLogTarget, "could not load: " + load.error(), {{"worker", row.id}});
    }
  }
  if (!loaded) {
    auto fresh = ask("session/new", Json{{"cwd", folder}, {"mcpServers", Json::array()}, {"_meta", meta}});
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    opened = std::move(*fresh);
  }
  const Json& session = field(opened, "sessionId");
  if (!session.is_string()) return std::unexpected(std::string("opened no session"));
  state.session_id = session.get<std::string>();
  // Reported before the task is sent, so a program that stops during the work already has the
  // session id it needs to take the session up again.
  if (request.on_checkpoint) request.on_checkpoint(worker_checkpoint(run.process, state.session_id));

  if (row.kind == ProgramKind::grok && model) {
    auto chosen = ask("session/set_config_option",
                      Json{{"sessionId", state.session_id}, {"configId", "model"}, {"value", *model}});
    // The run ends here and does not go on with a model nobody chose.
    if (!chosen) return std::unexpected("would not use model `" + *model + "` (" + chosen.error() + ")");
  }
  if (row.ask_mode) {
    // The request is skipped when the session already reports the wanted mode. An answer without
    // modes, as a load may give, leads to the request being sent.
    const Json& current = field(field(opened, "modes"), "currentModeId");
    if (!(current.is_string() && current.get_ref<const std::string&>() == *row.ask_mode)) {
      auto mode = ask("session/set_mode", Json{{"sessionId", state.session_id}, {"modeId", *row.ask_mode}});
      // Ends the run before the prompt, so the task is not started in a mode that was not
      // confirmed.
      if (!mode) return std::unexpected("would not ask before changes (" + mode.error() + ")");
    }
  }

  // Only a session that was really taken up gets the resume sentence; a new one gets the request's
  // prompt unchanged.
  const std::string prompt = loaded ? std::string(kResumeSentence) + "\n\n" + request.prompt : request.prompt;
  const auto started_at = std::chrono::steady_clock::now();
  auto answer = ask("session/prompt",
                    Json{{"sessionId", state.session_id}, {"prompt", Json::array({{{"type", "text"}, {"text", prompt}}})}},
                    false);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at);
  // Done before the stop reason is looked at, so a refused or cut-off run reports its usage too.
  report_usage(*answer, model, static_cast<std::uint64_t>(elapsed.count()), request.events);

  const Json& reason_value = field(*answer, "stopReason");
  const std::string reason = reason_value.is_string() ? reason_value.get<std::string>() : "";
  // A cancelled run counts as an outcome, not a failure, and keeps the text and cost gathered so
  // far.
  if (reason == "end_turn" || reason == "cancelled") {
    return WorkerOutcome{.cost = state.cost_micro_usd, .text = state.answer(), .cancelled = reason == "cancelled"};
  }
  if (reason == "refusal") return std::unexpected(std::string("refused the task"));
  if (reason == "max_tokens") return std::unexpected(std::string("stopped: it reached its output limit"));
  if (reason == "max_turn_requests") return std::unexpected(std::string("stopped: it reached its step limit"));
  return std::unexpected("stopped (" + reason + ")");
}

}  // namespace qiv::acp
