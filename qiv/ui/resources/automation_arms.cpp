#include "qiv/ui/resources/automation_arms.hpp"

#include "qiv/orchestrate/automation/activations.hpp"
#include "qiv/orchestrate/automation/layout.hpp"
#include "qiv/orchestrate/automation/listing.hpp"
#include "qiv/orchestrate/automation/manual_starts.hpp"
#include "qiv/orchestrate/automation/preview.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

namespace {

using K = ResourceOperationKind;
using orchestrate::Draft;
using orchestrate::ManualStart;

// The operation's orchestrator side, after its records were read.
std::expected<std::shared_ptr<AutomationOperations>, std::string> operations(Host& host, ResourceOperationKind kind) {
  auto ops = host.resources().automations;
  if (!ops) return std::unexpected("operation " + operation_display_name(kind) + " is not built yet");
  return ops;
}

template <typename T>
std::expected<T, std::string> read_record(const Json& value) {
  auto read = rec::read<T>(value);
  if (!read) return std::unexpected(read.error().message);
  return std::move(*read);
}

CallResult save(Host& host, orchestrate::Orchestrator& orch, const ResourceContext& cx) {
  const Params p(cx.input);
  auto draft = p.typed<Draft>("draft");
  if (!draft) return std::unexpected(std::move(draft).error());
  std::optional<LegacyAdoption> legacy;
  if (const Json* given = p.find("legacy"); given && !given->is_null()) {
    auto read = read_record<LegacyAdoption>(*given);
    if (!read) return std::unexpected(std::move(read).error());
    legacy = std::move(*read);
  }
  auto ops = operations(host, cx.kind);
  if (!ops) return std::unexpected(std::move(ops).error());
  return (*ops)->save(orch, std::move(*draft), std::move(legacy), cx.input);
}

CallResult layout(Host& host, orchestrate::Orchestrator& orch, const ResourceContext& cx) {
  const Params p(cx.input);
  auto read = p.typed<orchestrate::Layout>("layout");
  if (!read) return std::unexpected(std::move(read).error());
  auto ops = operations(host, cx.kind);
  if (!ops) return std::unexpected(std::move(ops).error());
  return (*ops)->layout(orch, p.text("automation"), p.count("expected").value_or(0), std::move(*read));
}

CallResult draft_operation(Host& host, orchestrate::Orchestrator& orch, const ResourceContext& cx) {
  auto draft = Params(cx.input).typed<Draft>("draft");
  if (!draft) return std::unexpected(std::move(draft).error());
  auto ops = operations(host, cx.kind);
  if (!ops) return std::unexpected(std::move(ops).error());
  if (cx.kind == K::automation_preview) return (*ops)->preview(orch, std::move(*draft), cx.input);
  return (*ops)->validate(orch, std::move(*draft), cx.input);
}

CallResult start(Host& host, orchestrate::Orchestrator& orch, const ResourceContext& cx) {
  // An empty array lacks `automation`, the first member an array must hold
  // (`previous` before it may be left out only with it).
  if (cx.input.is_array() && cx.input.empty()) {
    return std::unexpected(std::string("invalid length 1, expected struct ManualStart with 5 elements"));
  }
  auto request = read_record<ManualStart>(cx.input);
  if (!request) return std::unexpected(std::move(request).error());
  auto ops = operations(host, cx.kind);
  if (!ops) return std::unexpected(std::move(ops).error());
  return (*ops)->start(orch, cx.kind, std::move(*request));
}

template <typename T>
Json json_or_null(const std::optional<T>& value) {
  return value ? rec::write_value(*value) : Json(nullptr);
}

std::optional<std::string> cursor_of(const Params& p) {
  const Json* cursor = p.find("cursor");
  if (!cursor || !cursor->is_string()) return std::nullopt;
  return cursor->get<std::string>();
}

std::optional<std::uint32_t> limit_of(const Params& p) {
  const auto limit = p.count("limit");
  if (!limit) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*limit, UINT32_MAX));
}

Json entry_json(const orchestrate::AutomationSummary& entry) {
  return Json{{"active", json_or_null(entry.active)},
              {"last_start", json_or_null(entry.receipt)},
              {"pending_start", json_or_null(entry.pending)},
              {"webhook_availability", json_or_null(entry.webhook)},
              {"definition", rec::write_value(entry.definition)},
              {"revision", rec::write_value(entry.current)}};
}

Json next_json(const std::optional<std::string>& next) { return next ? Json(*next) : Json(nullptr); }

CallResult list(orchestrate::Orchestrator& orch, const ResourceContext& cx) {
  const Params p(cx.input);
  auto page = orchestrate::list_automations(orch.store(), orch.project_id(), cursor_of(p), limit_of(p));
  if (!page) return std::unexpected(page.error().full_text());
  Json entries = Json::array();
  for (const auto& entry : page->entries) entries.push_back(entry_json(entry));
  return Json{{"entries", std::move(entries)}, {"next", next_json(page->next)}};
}

CallResult history(orchestrate::Orchestrator& orch, const ResourceContext& cx) {
  const Params p(cx.input);
  auto page = orchestrate::automation_run_history(orch.store(), orch.project_id(), p.text("automation"), cursor_of(p),
                                                   limit_of(p));
  if (!page) return std::unexpected(page.error().full_text());
  Json runs = Json::array();
  for (const auto& run : page->runs) {
    runs.push_back(Json{{"id", run.id},
                        {"work", run.work},
                        {"conversation", run.conversation},
                        {"revision", run.revision},
                        {"origin", rec::write_value(run.origin)},
                        {"phase", rec::write_value(run.phase)},
                        {"error", json_or_null(run.error)},
                        {"created_ms", run.created_ms},
                        {"updated_ms", run.updated_ms}});
  }
  return Json{{"runs", std::move(runs)}, {"next", next_json(page->next)}};
}

template <typename T>
std::expected<Json, std::string> written(const T& value) {
  auto json = rec::try_write_value(value);
  if (!json) return std::unexpected(std::move(json.error().message));
  return std::move(*json);
}

// The automation with its layout and the activation in force, each read in
// its own transaction; or the equivalent draft of an old schedule alone.
CallResult get(orchestrate::Orchestrator& orch, const ResourceContext& cx) {
  const Params p(cx.input);
  if (const Json* legacy = p.find("legacy_schedule"); legacy && legacy->is_string()) {
    auto projected = orchestrate::legacy_projection(orch.store(), orch.project_id(), legacy->get<std::string>(),
                                                    orch.now_ms());
    if (!projected) return std::unexpected(projected.error().full_text());
    auto legacy_json = written(*projected);
    if (!legacy_json) return std::unexpected(std::move(legacy_json).error());
    return Json{{"legacy", std::move(*legacy_json)}};
  }
  const std::string automation = p.text("automation");
  auto entry = orchestrate::load_start_context(orch.store(), orch.project_id(), automation);
  if (!entry) return std::unexpected(entry.error().full_text());
  auto layout = orchestrate::read_automation_layout(orch.store(), orch.project_id(), automation);
  if (!layout) return std::unexpected(layout.error().full_text());
  auto activation = orchestrate::current_activation(orch.store(), orch.project_id(), automation);
  if (!activation) return std::unexpected(activation.error().full_text());
  auto layout_json = written(*layout);
  if (!layout_json) return std::unexpected(std::move(layout_json).error());
  return Json{{"entry", entry_json(*entry)}, {"layout", std::move(*layout_json)}, {"activation", json_or_null(*activation)}};
}

}  // namespace

CallResult run_automation_arm(Host& host, const ResourceContext& cx, std::stop_token stop) {
  auto orch = chat_orchestrator(host, cx.ref, stop);
  if (!orch) return std::unexpected(std::move(orch).error());
  switch (cx.kind) {
    case K::automations:
    case K::automation_history:
      // Later changes of the project's automations reach the page that read them.
      host.resources().registry.insert({ResourceKind::project, cx.project.id, "orch"}, cx.ref);
      return cx.kind == K::automations ? list(**orch, cx) : history(**orch, cx);
    case K::automation_preview:
    case K::automation_validate:
      return draft_operation(host, **orch, cx);
    case K::automation_save:
      return save(host, **orch, cx);
    case K::automation_layout:
      return layout(host, **orch, cx);
    case K::automation_run:
    case K::automation_begin_start:
    case K::automation_acknowledge_start:
      return start(host, **orch, cx);
    case K::automation_get:
      // Later changes of the automation reach the page that read it.
      host.resources().registry.insert({ResourceKind::project, cx.project.id, "orch"}, cx.ref);
      return get(**orch, cx);
    case K::automation_prepare:
    case K::automation_activate:
    case K::automation_pause:
    case K::automation_revoke: {
      auto ops = operations(host, cx.kind);
      if (!ops) return std::unexpected(std::move(ops).error());
      return (*ops)->activation(**orch, cx.kind, cx.input, std::move(stop));
    }
    default:
      return std::unexpected("operation " + operation_display_name(cx.kind) + " is not built yet");
  }
}

}  // namespace qiv::ui
