#include "qiv/ui/host/event_lines.hpp"

#include "qiv/core/record.hpp"
#include "qiv/interact/interaction/event_line.hpp"
#include "qiv/ui/views/activity.hpp"

namespace qiv::ui {

namespace {

namespace ev = orchestrate::ev;

FeedText feed_text_of(const orchestrate::OrchEvent& event, const ActivityLabels& labels, const ArtifactNames& names) {
  FeedText out{nullptr, nullptr, nullptr};
  if (auto line = interact::orch_event_line(event.kind)) {
    out.line = line->text;
    out.tone = rec::write_value(line->tone);
  }
  if (const auto* agent = std::get_if<ev::Agent>(&event.kind)) {
    if (auto activity = activity_for_event(labels, names, agent->event)) {
      out.activity = rec::write_value(*activity);
    }
  }
  return out;
}

}  // namespace

FeedText orch_feed_text(const Json& value) {
  auto event = orchestrate::read_orch_event(value);
  if (!event) return FeedText{nullptr, nullptr, nullptr};
  return feed_text_of(*event, ActivityLabels{}, ArtifactNames{});
}

Json orch_event_view(const Json& event, const FeedText& text) {
  return page_event(OrchView{.event = event, .line = text.line, .tone = text.tone, .activity = text.activity});
}

OrchView orch_view_of(const orchestrate::OrchEvent& event, const ActivityLabels& labels, ArtifactNames& names) {
  auto value = orchestrate::write_orch_event(event);
  if (!value) {
    return OrchView{.event = Json{{"seq", event.seq}, {"at_ms", event.at_ms}, {"project", event.project}}};
  }
  const FeedText text = feed_text_of(event, labels, names);
  return OrchView{.event = std::move(*value), .line = text.line, .tone = text.tone, .activity = text.activity};
}

Json orch_event_view(const orchestrate::OrchEvent& event, const ActivityLabels& labels, ArtifactNames& names) {
  return page_event(orch_view_of(event, labels, names));
}

std::vector<Json> keep_shown_event_views(const std::vector<Json>& events,
                                         const std::function<FeedText(const Json&)>& feed_text) {
  std::vector<Json> shown;
  for (const Json& event : events) {
    const FeedText text = feed_text(event);
    if (!text.line.is_null() || !text.activity.is_null()) shown.push_back(orch_event_view(event, text));
  }
  return shown;
}

}  // namespace qiv::ui
