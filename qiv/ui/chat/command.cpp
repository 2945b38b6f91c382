#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/chat/command.hpp"

#include "qiv/core/text.hpp"
#include "qiv/interact/commands/orchestration_views.hpp"
#include "qiv/interact/interaction/command_table.hpp"
#include "qiv/interact/interaction/commands.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/interact/interaction/plugin_command.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/ui/chat/attention.hpp"
#include "qiv/ui/chat/held_open.hpp"
#include "qiv/ui/chat/operations.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/turns/chat_turn.hpp"
#include "qiv/ui/host/turn_services.hpp"

namespace qiv::ui {

namespace {

// Whether the text begins with a white-space character.
bool begins_white(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  return trimmed.empty() ? !text.empty() : trimmed.data() != text.data();
}

interact::Reply one_block(std::string text, interact::Tone tone) {
  interact::Reply reply;
  reply.report.add_text(std::move(text), tone);
  return reply;
}

// The refusal of a command that starts a program here (a plugin's, by
// /plugin add or restart), brings in what agents here may run (/skills
// install) or answers a task's question (/task answer) to a
// caller that is not the person's own page or window, as the plugin calls
// and `approve` refuse it. /waiting's answers are refused by the waiting
// list itself.
std::optional<UiError> persons_own_command(Host& host, const ChatSession& session, const CommandLine& command) {
  const auto found = interact::find_command(session.engine().commands(), command.name);
  if (!found) return std::nullopt;
  if (found->name() == "task") {
    const auto& orch = session.engine().orchestrator();
    const interact::ParsedCommand parsed = interact::parse_task_command(command.args);
    const auto* decided = std::get_if<orchestrate::OrchestrationCommand>(&parsed);
    if (!orch || !decided || !std::holds_alternative<orchestrate::cmd::DecideApproval>(decided->kind)) {
      return std::nullopt;
    }
    auto may = task_question_answerer_check(CallContext(host), orch->project().id, false);
    if (!may) return std::move(may).error();
    return std::nullopt;
  }
  if (found->name() == "skills") {
    const auto words = split_unicode_whitespace(command.args);
    if (!words.empty() && words[0] == "install") return ui_persons_own(kSkillPackagesInstalled);
    return std::nullopt;
  }
  if (found->name() != "plugin") return std::nullopt;
  const std::string sub = interact::plugin_args_split(command.args).sub;
  if (sub == "add") return ui_persons_own(kPluginsAdded);
  if (sub == "restart") return ui_persons_own(kPluginsRestarted);
  return std::nullopt;
}

interact::Reply run_line(ChatSession& session, std::string_view line, const std::optional<CommandLine>& command,
                         std::stop_token stop) {
  if (!command) {
    interact::Reply reply;
    const std::string_view text = trim_unicode_whitespace(line);
    if (!text.empty()) reply.effect = interact::effect::Submit{std::string(text)};
    return reply;
  }
  auto reply = session.run_command(command->name, command->args, std::move(stop));
  if (!reply) {
    return one_block("Unknown command /" + command->name + ". /help lists commands.", interact::Tone::warning);
  }
  if (!*reply) return one_block("/" + command->name + ": " + reply->error().message, interact::Tone::error);
  return std::move(**reply);
}

}  // namespace

std::optional<CommandLine> command_line_parse(std::string_view line) {
  while (begins_white(line)) {
    const std::string_view trimmed = trim_unicode_whitespace(line);
    line = trimmed.empty() ? std::string_view() : line.substr(static_cast<std::size_t>(trimmed.data() - line.data()));
  }
  if (line.size() < 2 || line[0] != '/' || line[1] == ' ') return std::nullopt;
  std::size_t end = 1;
  while (end < line.size() && !begins_white(line.substr(end))) ++end;
  return CommandLine{std::string(line.substr(1, end - 1)), std::string(trim_unicode_whitespace(line.substr(end)))};
}

CallResult host_command(Host& host, const Json& params, std::stop_token stop) {
  const Params p(params);
  const std::string line = p.text("line");
  const auto command = command_line_parse(line);
  const auto chat = host.chats().current();
  if (chat->is_turn_running()) {
    return std::unexpected(std::string(kAgentWorking));
  }
  interact::Reply reply;
  {
    auto lock = chat->lock_session(stop);
    if (!lock) return std::unexpected(std::string(kCallStopped));
    lock->session().use_prompts(turn_services_of(host).prompts);
    lock->session().use_waiting_list(host_waiting_list(host, p.flag("_person")));
    if (command && !p.flag("_person")) {
      if (auto refused = persons_own_command(host, lock->session(), *command)) {
        return std::unexpected(std::move(*refused));
      }
    }
    reply = run_line(lock->session(), line, command, stop);
    // A command that moved the chat to another session or project is
    // followed as the switching calls are; one that changed its usage or
    // context is shown so.
    refresh_changed_chat(host, *chat, lock->session());
  }
  if (reply.effect) {
    if (const auto* submit = std::get_if<interact::effect::Submit>(&*reply.effect)) {
      if (auto begun = begin_chat_turn_text(host.shared_from_this(), submit->text); !begun) {
        return std::unexpected(std::move(begun).error());
      }
    } else if (const auto* open = std::get_if<interact::effect::Open>(&*reply.effect)) {
      // A session another runtime holds opens here; the page opens the rest.
      if (auto held = store_get_held_chat(host.store(), open->text)) return open_held_chat(host, *held, stop);
    }
  }
  if (!host.held_chats().current()) {
    host.publish_event(page_event(SummaryEvent{.summary = chat_resource_scope(host)}));
  }
  return rec::write_value(reply);
}

}  // namespace qiv::ui
