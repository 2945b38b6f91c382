// The bodies of the commands that show the session: they read the chat's
// interaction session and the store, and change nothing but a removed grant.
#include <fmt/format.h>

#include "qiv/core/text.hpp"
#include "qiv/interact/commands/builtin.hpp"
#include "qiv/interact/commands/views.hpp"
#include "qiv/interact/interaction/state_view.hpp"
#include "qiv/interact/interaction/turn_trace.hpp"
#include "qiv/runtime/plugins/engine_plugins.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/research.hpp"

namespace qiv::interact {

namespace {

}  // namespace

// The arguments are ignored. The empty third value is the opening text, which the view would
// otherwise put before the first group.
std::expected<Reply, std::string> help_command(Interaction& session, std::string_view, std::stop_token) {
  return reply_of(help_view(session.commands(), session.key_bindings(), std::nullopt));
}

// Shows the size of the last request when there is one, else that of a request with an empty
// message. In the second case a preview that cannot be built fails the whole command, before any
// field is added.
std::expected<Reply, std::string> status_command(Interaction& session, std::string_view, std::stop_token) {
  std::string context;
  if (const auto& last = session.last_request()) {
    context = format_token_count(last->total) + " / " + format_token_count(last->budget) + " (last request)";
  } else {
    auto next = session.context_preview("");
    if (!next) return std::unexpected(std::move(next).error());
    context = format_token_count(next->total) + " / " + format_token_count(next->budget) + " (next request)";
  }
  const std::vector<std::string> grants = session.approvals()->list_grants();
  std::string allowed;
  for (const auto& cls : grants) allowed += (allowed.empty() ? "" : ", ") + cls;
  // A runtime may have no model client; the field then shows an empty label instead of
  // dereferencing null.
  const std::string model = session.runtime().model() ? session.runtime().model()->label() : std::string();

  Report report;
  report.title = session.name();
  report.add_field("model", model);
  report.add_field("project", session.project().name);
  // Eight characters of the id are enough to recognise a session on screen; the fallback summary
  // below carries the whole id.
  report.add_field("session", fmt::format("{} \u00b7 {} turns", session.session().id.substr(0, 8),
                                          session.session().turn_count));
  report.add_field("context", context);
  report.add_field("allowed", allowed.empty() ? std::string("nothing pre-approved") : allowed);
  report.add_field("detail", session.debug() ? "debug view on" : "normal (/debug for details)");
  for (const auto& [name, section] : session.status_sections()) {
    // Sections may be null and may have nothing to say. Both are passed over before the heading is
    // added, so no heading stands without rows.
    if (!section) continue;
    const auto rows = section->rows(session.runtime(), session.project());
    if (rows.empty()) continue;
    report.add_heading(name);
    for (const auto& [label, value] : rows) report.add_field(label, value);
  }
  // The host's summary of the session when it gives one; else what the
  // session itself knows of it.
  Json summary = session.summary().value_or(
      Json{{"name", session.name()},
           {"tagline", session.tagline() ? Json(*session.tagline()) : Json(nullptr)},
           {"model", model},
           {"project", {{"id", session.project().id}, {"name", session.project().name}}},
           {"session", {{"id", session.session().id}, {"turns", session.session().turn_count}}},
           {"grants", grants},
           {"detail", session.debug()}});
  // The summary is moved into the data after all fields are in place, so what the host supplies
  // replaces the data alone and never the rows shown.
  report.data = Data{"summary", std::move(summary)};
  return reply_of(std::move(report));
}

std::expected<Reply, std::string> config_command(Interaction& session, std::string_view, std::stop_token) {
  const sdk::RuntimeSettings settings = session.runtime().runtime().settings();
  // The carry-over numbers come from the session's own policy, while the rows above them come from
  // the runtime's settings.
  const CarryPolicy& carry = session.session().policy;
  Report report;
  report.title = "Config";
  report.add_field("store", settings.store_root.string());
  for (auto& [label, value] : sdk::settings_view(settings)) report.add_field(label, value);
  report.add_field("carry-over", fmt::format("last {} turns (requests clipped to {} chars, answers to {} for the newest "
                                             "and {} for older ones, line breaks kept), {} gists",
                                             carry.recent_turns, carry.input_chars, carry.newest_answer_chars,
                                             carry.older_answer_chars, carry.max_gists));
  // Settings that cannot be written as JSON do not fail the command: the rows are still shown and
  // the data is null.
  auto value = settings.write_json_value();
  report.data = Data{"config", value ? std::move(*value) : Json(nullptr)};
  return reply_of(std::move(report));
}

std::expected<Reply, std::string> usage_command(Interaction& session, std::string_view, std::stop_token) {
  return reply_of(usage_view(usage_of(session)));
}

// A chat admitted to work under another project's scope keeps its turns'
// state in that project, where /compact folds it; a scope that no longer
// checks is the command's error, not an empty state.
std::expected<Reply, std::string> state_command(Interaction& session, std::string_view, std::stop_token) {
  store::Store& store = *session.runtime().store();
  // The project resolved here is used for both reads below, so the state and the artifacts it is
  // shown with come from the same place.
  auto project = runtime::session::session_work_context(store, session.session());
  if (!project) return std::unexpected(project.error().message());
  auto research = store::store_research_state_get(store, *project, session.session().id);
  if (!research) return std::unexpected(research.error().full_text());
  auto artifacts = store::store_artifact_list(store, *project);
  if (!artifacts) return std::unexpected(artifacts.error().full_text());
  // A session with nothing stored is not an error: it gets a default state, which the view reports
  // as empty. Failed reads have already returned above.
  const ResearchState state = research->value_or(ResearchState{});
  return reply_of(working_state_view(state, state_view(state, *artifacts)));
}

// Gathers the descriptors of each adapter the project has. Order does not matter here, because the
// view sorts the rows and marks the preloaded actions.
std::expected<Reply, std::string> tools_command(Interaction& session, std::string_view, std::stop_token) {
  std::vector<runtime::ActionDescriptor> descriptors;
  const std::string& project = session.project().id;
  for (const auto& adapter :
       runtime::project_tool_context(*session.runtime().runtime().engine(), project)->adapters_for_project(project)) {
    // The list of adapters may hold null entries, which are skipped.
    if (!adapter) continue;
    for (auto& d : adapter->descriptors()) descriptors.push_back(std::move(d));
  }
  return reply_of(tools_view(std::move(descriptors), session.preloaded_actions()));
}

// Without an argument the last turn's whole trace is shown; with a number, one call of it. An
// argument that is not a number gives the usage text, and a number without a call names how many
// calls there are.
std::expected<Reply, std::string> trace_command(Interaction& session, std::string_view args, std::stop_token) {
  // This must come first: back() below is undefined on an empty list of turns.
  if (session.turns().empty()) {
    Report report;
    report.add_text("Nothing to trace yet.", Tone::muted);
    return reply_of(std::move(report));
  }
  const orchestrate::Trace trace = turn_trace(session.turns().back());
  const std::string_view wanted = trim_unicode_whitespace(args);
  if (wanted.empty()) return reply_of(trace_view(trace));
  const auto n = trace_call_number(wanted);
  if (!n) return std::unexpected(std::string("usage: /trace <n>"));
  // The call is found by its own number and not by its position in the list.
  const auto call = std::find_if(trace.calls.begin(), trace.calls.end(), [&](const auto& c) { return c.n == *n; });
  if (call == trace.calls.end()) {
    return std::unexpected(fmt::format("no call #{} in the last turn ({} calls)", *n, trace.calls.size()));
  }
  std::optional<Invocation> invocation;
  // A call that was denied, reused or never run has no invocation. It leaves the optional empty,
  // and the detail view then says that there is no stored output.
  if (call->invocation) {
    auto stored = store::store_invocation_get(*session.runtime().store(), session.project().id, *call->invocation);
    if (!stored) return std::unexpected(stored.error().full_text());
    invocation = std::move(*stored);
  }
  return reply_of(call_detail_view(*call, invocation));
}

// A store that cannot be read or cannot remove fails the command with its
// text: showing "no such grant" or "nothing runs without asking" then would
// tell the person a grant is gone while it still approves calls.
std::expected<Reply, std::string> grants_command(Interaction& session, std::string_view args, std::stop_token) {
  const std::string_view text = trim_unicode_whitespace(args);
  const std::size_t space = text.find(' ');
  // Splits at the first space: "remove shell" gives "remove" and "shell". Without a space, find
  // gives npos and substr takes the whole text. A tab does not split, so "remove\tx" is one
  // unknown word and gets the usage text.
  const std::string_view sub = text.substr(0, space);
  // The test for npos is needed: npos + 1 wraps to 0, so a bare "remove" would otherwise take
  // itself as the name of the grant.
  const std::string_view rest = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  store::Store& store = *session.runtime().store();
  std::optional<GrantRemoval> removal;
  if (sub == "remove") {
    const std::string_view name = trim_unicode_whitespace(rest);
    if (name.empty()) return std::unexpected(std::string("usage: /grants [remove <name>]"));
    auto removed = runtime::approval_grant_remove(store, session.project().id, name);
    if (!removed) return std::unexpected(removed.error().full_text());
    // The removal runs before the list is read, so the list below no longer holds the grant. The
    // flag lets the view tell a grant that was removed from a name that had none.
    removal = GrantRemoval{std::string(name), *removed};
  } else if (!sub.empty() && sub != "list") {
    return std::unexpected(std::string("usage: /grants [remove <name>]"));
  }
  auto lasting = runtime::approval_grants_list(store, session.project().id);
  if (!lasting) return std::unexpected(lasting.error().full_text());
  return reply_of(grants_view(*lasting, session.approvals()->list_grants(), removal));
}

std::expected<Reply, std::string> context_command(Interaction& session, std::string_view args, std::stop_token) {
  const std::string_view message = trim_unicode_whitespace(args);
  // The preview is measured even when the last request is what gets shown, since its total and its
  // conversation feed that view too. A failing preview therefore fails /context in both cases.
  auto measured = session.context_preview(message);
  if (!measured) return std::unexpected(std::move(measured).error());
  const ContextCounts counts = session_context_counts(session.session(), measured->conversation, session.artifacts().size());
  // The last request is shown when no message is given; any message asks about the next one, so it
  // takes the preview branch.
  if (message.empty() && session.last_request()) {
    return reply_of(context_report(context_view_build(*session.last_request(), false, measured->total, counts)));
  }
  return reply_of(context_report(context_view_build(*measured, true, std::nullopt, counts)));
}

// The report is empty and the session parameter is not even named: the effect alone asks the page
// to clear, and the conversation stays as it is.
std::expected<Reply, std::string> clear_command(Interaction&, std::string_view, std::stop_token) {
  return Reply{Report{}, Effect{effect::ClearView{}}};
}

}  // namespace qiv::interact
