// The page events of the chat road as records: each event the host's hub
// publishes about chats, turns, approvals and the working list is one record
// whose form gives its keys in their order; the hub adds `seq`.
//
//   host.publish_event(page_event(TurnStarted{.input = "Write a.md", .session = id}));
//
// `turn_finished` is one record for both of its forms: a turn that ran
// writes every key, a turn whose task died leaves out the keys it cannot
// know (out_of_credit, footer, index, resume, elapsed_ms).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"

namespace qiv::ui {

struct TurnStarted {
  std::string kind = "turn_started";
  std::string input;
  std::string session;
};

// A piece of the answer's text as it streams.
struct TurnText {
  std::string kind = "text";
  std::string text;
  std::string session;
};

// Any other harness event of a turn, with its activity line (null: none).
struct TurnEventItem {
  std::string kind = "event";
  Json event;
  Json activity;
  std::string session;
};

struct TurnCleanup {
  std::string kind = "turn_cleanup";
  std::string session;
  std::string message;
};

struct TurnFinished {
  std::string kind = "turn_finished";
  std::string session;
  bool ok = false;
  bool cancelled = false;
  std::optional<std::string> error;  // null when none
  std::optional<Json> out_of_credit;  // an OutOfCredit or null
  std::string answer;
  std::uint64_t step = 0;
  std::optional<std::vector<std::string>> footer;
  std::optional<Json> index;  // the turn's number or null
  std::optional<bool> resume;
  std::optional<std::uint64_t> elapsed_ms;
  std::vector<std::string> undelivered;
  Json summary;  // the current chat's summary, or null
};

struct WorkingEvent {
  std::string kind = "working";
  Json working;  // the host's working list
};

struct SummaryEvent {
  std::string kind = "summary";
  Json summary;
};

// A question waiting for the person, as the page lists it.
struct ApprovalEvent {
  std::string kind = "approval";
  std::uint64_t id = 0;
  Json request;
  Json line;
  Json title;
  Json choices;
  Json session;
  Json chat;
  Json project;
};

struct ApprovalClosed {
  std::string kind = "approval_closed";
  std::uint64_t id = 0;
};

// The event's JSON form, keys in its form's order.
template <typename Event>
Json page_event(const Event& event) {
  return rec::write_value(event);
}

}  // namespace qiv::ui

template <>
struct qiv::rec::Form<qiv::ui::TurnStarted> {
  using T = qiv::ui::TurnStarted;
  static constexpr std::string_view name = "TurnStarted";
  static constexpr auto fields =
      Table{required("kind", &T::kind), required("input", &T::input), required("session", &T::session)};
};

template <>
struct qiv::rec::Form<qiv::ui::TurnText> {
  using T = qiv::ui::TurnText;
  static constexpr std::string_view name = "TurnText";
  static constexpr auto fields =
      Table{required("kind", &T::kind), required("text", &T::text), required("session", &T::session)};
};

template <>
struct qiv::rec::Form<qiv::ui::TurnEventItem> {
  using T = qiv::ui::TurnEventItem;
  static constexpr std::string_view name = "TurnEventItem";
  static constexpr auto fields = Table{required("kind", &T::kind), required("event", &T::event),
                                       required("activity", &T::activity), required("session", &T::session)};
};

template <>
struct qiv::rec::Form<qiv::ui::TurnCleanup> {
  using T = qiv::ui::TurnCleanup;
  static constexpr std::string_view name = "TurnCleanup";
  static constexpr auto fields =
      Table{required("kind", &T::kind), required("session", &T::session), required("message", &T::message)};
};

template <>
struct qiv::rec::Form<qiv::ui::TurnFinished> {
  using T = qiv::ui::TurnFinished;
  static constexpr std::string_view name = "TurnFinished";
  static constexpr auto fields = Table{required("kind", &T::kind),
                                       required("session", &T::session),
                                       required("ok", &T::ok),
                                       required("cancelled", &T::cancelled),
                                       optional("error", &T::error, always),
                                       optional("out_of_credit", &T::out_of_credit, omit_none),
                                       required("answer", &T::answer),
                                       required("step", &T::step),
                                       optional("footer", &T::footer, omit_none),
                                       optional("index", &T::index, omit_none),
                                       optional("resume", &T::resume, omit_none),
                                       optional("elapsed_ms", &T::elapsed_ms, omit_none),
                                       required("undelivered", &T::undelivered),
                                       required("summary", &T::summary)};
};

template <>
struct qiv::rec::Form<qiv::ui::WorkingEvent> {
  using T = qiv::ui::WorkingEvent;
  static constexpr std::string_view name = "WorkingEvent";
  static constexpr auto fields = Table{required("kind", &T::kind), required("working", &T::working)};
};

template <>
struct qiv::rec::Form<qiv::ui::SummaryEvent> {
  using T = qiv::ui::SummaryEvent;
  static constexpr std::string_view name = "SummaryEvent";
  static constexpr auto fields = Table{required("kind", &T::kind), required("summary", &T::summary)};
};

template <>
struct qiv::rec::Form<qiv::ui::ApprovalEvent> {
  using T = qiv::ui::ApprovalEvent;
  static constexpr std::string_view name = "ApprovalEvent";
  static constexpr auto fields =
      Table{required("kind", &T::kind),       required("id", &T::id),           required("request", &T::request),
            required("line", &T::line),       required("title", &T::title),     required("choices", &T::choices),
            required("session", &T::session), required("chat", &T::chat),       required("project", &T::project)};
};

template <>
struct qiv::rec::Form<qiv::ui::ApprovalClosed> {
  using T = qiv::ui::ApprovalClosed;
  static constexpr std::string_view name = "ApprovalClosed";
  static constexpr auto fields = Table{required("kind", &T::kind), required("id", &T::id)};
};
