#include "qiv/ui/resources/project_arms.hpp"

#include <algorithm>
#include <tuple>

#include "qiv/core/text.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/runtime/engine/workspace.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/dispatch/params.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

namespace {

using K = ResourceOperationKind;
using orchestrate::OrchEvent;
using orchestrate::Orchestrator;

std::string not_built(ResourceOperationKind kind) {
  return "operation " + operation_display_name(kind) + " is not built yet";
}

CallResult workspace(Host& host, const ResourceContext& cx) {
  if (!trim_unicode_whitespace(Params(cx.input).text("path")).empty()) return std::unexpected(not_built(cx.kind));
  auto stored = store::store_project_get(host.store(), cx.project.id);
  if (!stored) return std::unexpected(stored.error().full_text());
  const Project project = *stored ? std::move(**stored) : cx.project;
  auto folder = runtime::project_workspace(host.store(), project.id);
  if (!folder) return std::unexpected(folder.error().message());
  return Json{{"path", folder->string()}, {"chosen", project.workspace.has_value()}};
}

std::expected<Json, std::string> event_json(const OrchEvent& event) {
  auto value = orchestrate::write_orch_event(event);
  if (!value) return std::unexpected(value.error().message);
  return std::move(*value);
}

// The task's whole history: events naming it, and delegations from it.
std::expected<std::vector<Json>, std::string> task_events(Orchestrator& orch, std::string_view task) {
  std::vector<Json> kept;
  std::uint64_t after = 0;
  for (;;) {
    auto page = orchestrate::orch_events_after(orch.store(), orch.event_stream(), after, kTaskEventPage);
    if (!page) return std::unexpected(page.error().full_text());
    if (page->empty()) return kept;
    after = page->back().seq;
    for (const OrchEvent& event : *page) {
      auto value = event_json(event);
      if (!value) return std::unexpected(std::move(value).error());
      const bool names_task = value->contains("task") && (*value)["task"] == task;
      const bool delegated_from = (*value)["type"] == "delegated" && value->contains("from_task") &&
                                  (*value)["from_task"] == task;
      if (names_task || delegated_from) kept.push_back(std::move(*value));
    }
  }
}

Json feed_entry(const FeedText& text, const Json& event) {
  return Json{{"kind", "orch"}, {"event", event}, {"line", text.line}, {"tone", text.tone}, {"activity", text.activity}};
}

CallResult orch_events(Host& host, const ResourceContext& cx, Orchestrator& orch) {
  const auto& feed_text = host.resources().feed_text;
  if (!feed_text) return std::unexpected(not_built(cx.kind));
  const Params p(cx.input);
  const std::uint64_t after = p.count("after").value_or(0);
  const std::uint64_t limit = std::min(p.count("limit").value_or(kEventsByDefault), kEventsAtMost);
  auto events = orchestrate::orch_events_after(orch.store(), orch.event_stream(), after, limit);
  if (!events) return std::unexpected(events.error().full_text());
  Json entries = Json::array();
  for (const OrchEvent& event : *events) {
    auto value = event_json(event);
    if (!value) return std::unexpected(std::move(value).error());
    entries.push_back(feed_entry(feed_text(*value), *value));
  }
  return entries;
}

CallResult task_view(Host& host, const ResourceContext& cx, Orchestrator& orch) {
  const auto& feed_text = host.resources().feed_text;
  if (!feed_text) return std::unexpected(not_built(cx.kind));
  const std::string id = Params(cx.input).text("task");
  std::optional<orchestrate::TaskRecord> task;
  {
    auto state = orch.state();
    if (const auto it = state->tasks.find(id); it != state->tasks.end()) task = it->second.record;
  }
  if (!task) return std::unexpected("no task `" + id + "`");
  auto events = task_events(orch, id);
  if (!events) return std::unexpected(std::move(events).error());
  Json timeline = Json::array();
  std::vector<Json> feed;
  for (const Json& event : *events) {
    const FeedText text = feed_text(event);
    if (!text.line.is_null()) {
      const auto agent = event.find("agent");
      timeline.push_back(Json{{"seq", event["seq"]},
                              {"at_ms", event["at_ms"]},
                              {"agent", agent != event.end() ? *agent : Json(nullptr)},
                              {"line", text.line},
                              {"tone", text.tone},
                              {"event", event}});
    }
    if (!text.line.is_null() || !text.activity.is_null()) feed.push_back(feed_entry(text, event));
  }
  if (feed.size() > kTaskFeedKept) feed.erase(feed.begin(), feed.end() - kTaskFeedKept);
  return Json{{"task", task->write_json()}, {"timeline", std::move(timeline)}, {"feed", std::move(feed)}};
}

CallResult agents(Orchestrator& orch) {
  std::vector<orchestrate::AgentRecord> listed;
  {
    auto state = orch.state();
    for (const auto& [name, entry] : state->agents) listed.push_back(entry.record);
  }
  std::ranges::stable_sort(listed, [](const auto& a, const auto& b) {
    return std::tie(a.created_ms, a.name) < std::tie(b.created_ms, b.name);
  });
  Json out = Json::array();
  for (const auto& agent : listed) out.push_back(agent.write_json());
  return out;
}

}  // namespace

CallResult run_project_arm(Host& host, const ResourceContext& cx, std::stop_token stop) {
  if (cx.kind == K::workspace) return workspace(host, cx);
  if (cx.kind == K::agents && Params(cx.input).flag("all")) return std::unexpected(not_built(cx.kind));
  auto orch = chat_orchestrator(host, cx.ref, std::move(stop));
  if (!orch) return std::unexpected(std::move(orch).error());
  switch (cx.kind) {
    case K::orch_events:
      return orch_events(host, cx, **orch);
    case K::task_trace: {
      auto events = task_events(**orch, Params(cx.input).text("task"));
      if (!events) return std::unexpected(std::move(events).error());
      return Json(std::move(*events));
    }
    case K::task:
      return task_view(host, cx, **orch);
    case K::agents:
      return agents(**orch);
    default:
      return std::unexpected(not_built(cx.kind));
  }
}

}  // namespace qiv::ui
