/*
 * Carries out the page's operations on a project's agents and answers its tool, model and profile
 * views. run_agent_arm is the way in: it first serves what needs no orchestrator, then fetches the
 * one of the reference's chat and picks the operation by kind. The helpers check the input and
 * turn results and refusals into a CallResult. Nothing is kept here between calls; the state lives
 * in the store, the services and the orchestrator.
 */
#include "qiv/ui/resources/agent_arms.hpp"

#include <optional>
#include <string>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/execution/agent_pause.hpp"
#include "qiv/orchestrate/ops/task_handoff.hpp"
#include "qiv/orchestrate/state/agent_threads.hpp"
#include "qiv/orchestrate/execution/agent_end.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/runtime/engine/descriptor.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/call_routes.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/resources/agent_folder.hpp"
#include "qiv/ui/resources/project_arms.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

namespace {

using K = ResourceOperationKind;
using orchestrate::Orchestrator;

// Compared with the string's size in bytes, not characters: 8,192 bytes pass and 8,193 are
// refused, so text outside ASCII reaches the limit with fewer characters.
constexpr std::size_t kContextBytes = 8'192;

CallResult done(std::expected<void, orchestrate::OrchError> result) {
  if (!result) return std::unexpected(ui_error_message(std::move(result).error()));
  return Json::object();
}

// Checks the context, then the thread, then the text, and hands over to the orchestrator last. An
// input with several faults is answered with the first of them, and an unknown agent is noticed
// only after the input has passed.
CallResult message(Orchestrator& orch, const Json& input) {
  const Params p(input);
  std::optional<std::string> context;
  // A null context counts as given and is refused as not being text, whereas a null thread is
  // accepted as naming no conversation.
  if (const Json* given = p.find("context")) {
    if (!given->is_string()) return std::unexpected(std::string("message context must be text"));
    if (given->get_ref<const std::string&>().size() > kContextBytes) {
      return std::unexpected(std::string("message context exceeds its size limit"));
    }
    context = given->get<std::string>();
  }
  auto thread = thread_id_input(input);
  if (!thread) return std::unexpected(std::move(thread).error());
  const std::string text = p.text("text");
  // What counts is whether a context was given, not what it holds: even an empty context string
  // lets a blank text through.
  if (!context && trim_unicode_whitespace(text).empty()) return std::unexpected(std::string("a message needs text"));
  auto delivered = send_agent_message(orch, orchestrate::CallerIdentity::person(), p.text("agent"), std::move(*thread),
                                           text, context.value_or(""));
  if (!delivered) return std::unexpected(ui_error_message(std::move(delivered).error()));
  return Json{{"delivered", *delivered}};
}

// All or nothing: one thread that cannot be written fails the whole answer, so the page never gets
// a list with a silent gap.
CallResult threads_answer(std::expected<std::vector<orchestrate::AgentThread>, orchestrate::OrchError> threads) {
  if (!threads) return std::unexpected(ui_error_message(std::move(threads).error()));
  Json out = Json::array();
  for (const auto& thread : *threads) {
    auto written = rec::try_write_value(thread);
    if (!written) return std::unexpected(std::move(written).error());
    out.push_back(std::move(*written));
  }
  return out;
}

// With a `project` the store answers for it, whatever orchestrator is open.
std::optional<CallResult> stored_project_threads(const ArmContext& arm, const Params& p) {
  const std::string project = p.text("project");
  // The empty optional means that no project was named and the caller should go on to the
  // orchestrator. A failure is returned as a filled optional holding an error, which ends the
  // call.
  if (project.empty()) return std::nullopt;
  auto stored = store::store_project_get(arm.store, project);
  // Two layers are told apart: the outer one says whether the store could be read, the inner one
  // whether it holds the project.
  if (!stored) return CallResult(std::unexpected(std::move(stored).error()));
  // A project made from another one is that one's copy, not a project of its own here.
  if (!*stored || (*stored)->parent) return CallResult(std::unexpected(no_project_here(project)));
  return threads_answer(orchestrate::agent_task_records_view(arm.store, project, p.text("agent")));
}

CallResult profiles(const Orchestrator& orch) {
  Json out = Json::array();
  for (const auto& profile : orch.profiles()) out.push_back(Json{{"name", profile.name}, {"summary", profile.description}});
  return out;
}

// The plugins' actions the engine offers the project, then those of the
// runtime's tool sources, in that order before sorting.
CallResult tools(const ArmContext& arm, const ResourceContext& cx) {
  const auto& engine = arm.services.actions;
  if (!engine) return std::unexpected(operation_not_built(cx.kind));
  std::vector<std::shared_ptr<runtime::ToolAdapter>> adapters;
  const auto& bound = engine->settings().bound_project;
  // An engine bound to one project offers its plugins to that project alone, an unbound one to
  // whichever project asks. The tool sources below are asked regardless of the binding.
  if (auto plugins = engine->plugins(); plugins && (!bound || *bound == cx.project_id)) {
    adapters = plugins->adapters(std::string_view(cx.project_id));
  }
  for (const auto& source : arm.services.tool_sources) {
    for (auto& adapter : source->adapters_for(cx.project_id)) adapters.push_back(std::move(adapter));
  }
  std::vector<runtime::ActionDescriptor> actions;
  for (const auto& adapter : adapters) {
    for (auto& descriptor : adapter->descriptors()) actions.push_back(std::move(descriptor));
  }
  return tool_entries(std::move(actions));
}

}  // namespace

CallResult run_agent_arm(const ArmContext& arm, const ResourceContext& cx) {
  const Params p(cx.input);
  // Tools and models return before an orchestrator is looked up, so they do not depend on the
  // reference's chat having one.
  if (cx.kind == K::tools) return tools(arm, cx);
  if (cx.kind == K::models) return arm.callbacks.models(arm.stop);
  if (cx.kind == K::agent_conversations) {
    // Without a project this yields nothing, and the same kind is answered from the orchestrator
    // in the switch below.
    if (auto answered = stored_project_threads(arm, p)) return std::move(*answered);
  }
  auto orch = chat_orchestrator(arm, cx.ref);
  if (!orch) return std::unexpected(std::move(orch).error());
  Orchestrator& o = **orch;
  switch (cx.kind) {
    case K::suspend_agent:
      return done(orchestrate::pause_agent(o, p.text("agent")));
    case K::resume_agent:
      return done(orchestrate::resume_agent(o, p.text("agent")));
    case K::terminate_agent:
      // Ending an agent is the one case of this switch that takes the caller's stop token.
      return done(orchestrate::end_agent(o, p.text("agent"), arm.stop));
    case K::message_agent:
      return message(o, cx.input);
    case K::agent_conversations:
      return threads_answer(orchestrate::agent_conversations(o, p.text("agent")));
    case K::agent_conversation_start: {
      auto started = orchestrate::start_agent_conversation(o, p.text("agent"));
      if (!started) return std::unexpected(ui_error_message(std::move(started).error()));
      return Json{{"conversation", std::move(*started)}};
    }
    case K::profiles:
      return profiles(o);
    default:
      // A kind that is routed here without a case of its own is answered with an error rather than
      // an empty success.
      return std::unexpected(operation_not_built(cx.kind));
  }
}

}  // namespace qiv::ui
