// The page events as records: each event the host's hub publishes is one
// record whose form gives its keys in their order; the hub adds `seq`. The
// page's event handlers are checked against the kinds written here
// (page/test/coverage.js), so an event the host sends has its form here.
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

// A turn of a held chat that ended while its place's events did not reach
// this host, announced once they do again: `ok` as the holding runtime's
// fresh read tells it, null when it tells nothing.
struct TurnResynced {
  std::string kind = "turn_finished";
  std::string session;
  std::optional<bool> ok;
  bool resync = true;
  Json summary;  // the held chat's view when it is the one shown, else null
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

// An approval closed, with the id the page knows it by: the host's number,
// a task question's id, or the {run, question, digest} of a run's question,
// as the answering call was given it.
struct ApprovalClosed {
  std::string kind = "approval_closed";
  Json id{};
};

// The attention list may have changed; `linked`, written only when true,
// says the links changed, and with them the computers' list.
struct AttentionEvent {
  std::string kind = "attention";
  bool linked = false;
};

// Conversation lists changed: those of one session ("agent:{project}:{agent}"
// or a run's conversation), or every list when none is named.
struct SessionsEvent {
  std::string kind = "sessions";
  std::optional<std::string> session{};
};

// Files of a project changed, sent for one open file reference.
struct FilesChanged {
  std::string kind = "files_changed";
  std::string project{};
  std::vector<std::string> paths{};
  std::string session{};
  Json ref{};  // the reference's form
};

// An orchestrator event as the page shows it: its JSON form and its texts
// (null where none). Sent for an open reference it names that reference's
// `session` and `ref`; the project forwarder's views and the event feed's
// entries leave both out.
struct OrchView {
  std::string kind = "orch";
  Json event{};
  Json line{};
  Json tone{};
  Json activity{};
  std::optional<std::string> session{};
  std::optional<Json> ref{};
};

// The project forwarder missed `missed` orchestrator events.
struct OrchLagged {
  std::string kind = "orch_lagged";
  std::uint64_t missed = 0;
};

// A piece of an agent's streamed text; it goes out unnumbered.
struct OrchText {
  std::string kind = "orch_text";
  std::string project{};
  std::string task{};
  std::string agent{};
  std::string text{};
};

// A post of a session.
struct PostEvent {
  std::string kind = "post";
  std::string session{};
  Json post{};
};

// A project process's event, for one open process reference.
struct ProcEvent {
  std::string kind = "proc";
  std::string session{};
  Json ref{};
  Json event{};
  bool here = true;
};

// A Terminal's output for one watcher: a piece with the offset just past
// it, or once at its end `exit` true. A route's end carries the route's
// client owner and no generation.
struct TermEvent {
  std::string kind = "term";
  std::string session{};
  Json ref{};
  std::optional<std::string> generation{};
  std::optional<std::uint64_t> cursor{};
  std::optional<std::string> data{};
  std::optional<bool> exit{};
  std::optional<std::string> client_owner{};
};

// An open resource's connection through a link came up or went down.
struct ResourceConnection {
  std::string kind = "resource_connection";
  Json location{};  // {runtime, project, session}
  bool online = false;
  std::string place{};
};

// A named extension event.
struct ExtEvent {
  std::string kind = "ext";
  std::string name{};
  Json payload{};
};

// How many changes wait at a held chat's place, counted after its turn.
struct PlaceChanges {
  std::string kind = "place_changes";
  std::string session;
  std::string place;
  std::uint64_t count = 0;
};

// What went wrong in a computer's set-up: the step, the words the person
// reads and whether a command waits for them in a Terminal
// (computer_terminal opens it).
struct ComputerSetupFailure {
  std::string step{};
  std::string words{};
  bool terminal = false;
};

// A computer's set-up over ssh, or its pairing by address: a step it
// begins, its end with the computer's name (`done` true), or its failure.
struct ComputerSetupEvent {
  std::string kind = "computer_setup";
  std::string target{};
  std::optional<std::string> step{};
  std::optional<bool> done{};
  std::optional<std::string> name{};
  std::optional<ComputerSetupFailure> failure{};
};

// Who holds the Computer: null when nobody does or the host has no
// computer use, else {owner, who, session}.
struct ComputerUserEvent {
  std::string kind = "computer";
  Json user{};
};

// What the Computer is doing: the activity's form (null when idle) and its
// one line ("" when idle).
struct ComputerActionEvent {
  std::string kind = "computer_action";
  Json activity{};
  std::string line{};
};

// The message block's hazard, null once cleared.
struct ComputerHazardEvent {
  std::string kind = "computer_hazard";
  Json hazard{};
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
struct qiv::rec::Form<qiv::ui::TurnResynced> {
  using T = qiv::ui::TurnResynced;
  static constexpr std::string_view name = "TurnResynced";
  static constexpr auto fields = Table{required("kind", &T::kind), required("session", &T::session),
                                       optional("ok", &T::ok, always), required("resync", &T::resync),
                                       required("summary", &T::summary)};
};

template <>
struct qiv::rec::Form<qiv::ui::WorkingEvent> {
  using T = qiv::ui::WorkingEvent;
  static constexpr std::string_view name = "WorkingEvent";
  static constexpr auto fields = Table{required("kind", &T::kind), required("working", &T::working)};
};

template <>
struct qiv::rec::Form<qiv::ui::PlaceChanges> {
  using T = qiv::ui::PlaceChanges;
  static constexpr std::string_view name = "PlaceChanges";
  static constexpr auto fields = Table{required("kind", &T::kind), required("session", &T::session),
                                       required("place", &T::place), required("count", &T::count)};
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

template <>
struct qiv::rec::Form<qiv::ui::AttentionEvent> {
  using T = qiv::ui::AttentionEvent;
  static constexpr std::string_view name = "AttentionEvent";
  static constexpr auto fields = Table{required("kind", &T::kind), defaulted("linked", &T::linked, omit_false)};
};

template <>
struct qiv::rec::Form<qiv::ui::SessionsEvent> {
  using T = qiv::ui::SessionsEvent;
  static constexpr std::string_view name = "SessionsEvent";
  static constexpr auto fields = Table{required("kind", &T::kind), optional("session", &T::session, omit_none)};
};

template <>
struct qiv::rec::Form<qiv::ui::FilesChanged> {
  using T = qiv::ui::FilesChanged;
  static constexpr std::string_view name = "FilesChanged";
  static constexpr auto fields = Table{required("kind", &T::kind), required("project", &T::project),
                                       required("paths", &T::paths), required("session", &T::session),
                                       required("ref", &T::ref)};
};

template <>
struct qiv::rec::Form<qiv::ui::OrchView> {
  using T = qiv::ui::OrchView;
  static constexpr std::string_view name = "OrchView";
  static constexpr auto fields =
      Table{required("kind", &T::kind),   required("event", &T::event),
            required("line", &T::line),   required("tone", &T::tone),
            required("activity", &T::activity), optional("session", &T::session, omit_none),
            optional("ref", &T::ref, omit_none)};
};

template <>
struct qiv::rec::Form<qiv::ui::OrchLagged> {
  using T = qiv::ui::OrchLagged;
  static constexpr std::string_view name = "OrchLagged";
  static constexpr auto fields = Table{required("kind", &T::kind), required("missed", &T::missed)};
};

template <>
struct qiv::rec::Form<qiv::ui::OrchText> {
  using T = qiv::ui::OrchText;
  static constexpr std::string_view name = "OrchText";
  static constexpr auto fields = Table{required("kind", &T::kind), required("project", &T::project),
                                       required("task", &T::task), required("agent", &T::agent),
                                       required("text", &T::text)};
};

template <>
struct qiv::rec::Form<qiv::ui::PostEvent> {
  using T = qiv::ui::PostEvent;
  static constexpr std::string_view name = "PostEvent";
  static constexpr auto fields =
      Table{required("kind", &T::kind), required("session", &T::session), required("post", &T::post)};
};

template <>
struct qiv::rec::Form<qiv::ui::ProcEvent> {
  using T = qiv::ui::ProcEvent;
  static constexpr std::string_view name = "ProcEvent";
  static constexpr auto fields = Table{required("kind", &T::kind), required("session", &T::session),
                                       required("ref", &T::ref), required("event", &T::event),
                                       required("here", &T::here)};
};

template <>
struct qiv::rec::Form<qiv::ui::TermEvent> {
  using T = qiv::ui::TermEvent;
  static constexpr std::string_view name = "TermEvent";
  static constexpr auto fields =
      Table{required("kind", &T::kind),           required("session", &T::session),
            required("ref", &T::ref),             optional("generation", &T::generation, omit_none),
            optional("cursor", &T::cursor, omit_none), optional("data", &T::data, omit_none),
            optional("exit", &T::exit, omit_none), optional("_client_owner", &T::client_owner, omit_none)};
};

template <>
struct qiv::rec::Form<qiv::ui::ResourceConnection> {
  using T = qiv::ui::ResourceConnection;
  static constexpr std::string_view name = "ResourceConnection";
  static constexpr auto fields = Table{required("kind", &T::kind), required("location", &T::location),
                                       required("online", &T::online), required("place", &T::place)};
};

template <>
struct qiv::rec::Form<qiv::ui::ExtEvent> {
  using T = qiv::ui::ExtEvent;
  static constexpr std::string_view name = "ExtEvent";
  static constexpr auto fields =
      Table{required("kind", &T::kind), required("name", &T::name), required("payload", &T::payload)};
};

template <>
struct qiv::rec::Form<qiv::ui::ComputerSetupFailure> {
  using T = qiv::ui::ComputerSetupFailure;
  static constexpr std::string_view name = "ComputerSetupFailure";
  static constexpr auto fields =
      Table{required("step", &T::step), required("words", &T::words), required("terminal", &T::terminal)};
};

template <>
struct qiv::rec::Form<qiv::ui::ComputerSetupEvent> {
  using T = qiv::ui::ComputerSetupEvent;
  static constexpr std::string_view name = "ComputerSetupEvent";
  static constexpr auto fields =
      Table{required("kind", &T::kind),           required("target", &T::target),
            optional("step", &T::step, omit_none), optional("done", &T::done, omit_none),
            optional("name", &T::name, omit_none), optional("failure", &T::failure, omit_none)};
};

template <>
struct qiv::rec::Form<qiv::ui::ComputerUserEvent> {
  using T = qiv::ui::ComputerUserEvent;
  static constexpr std::string_view name = "ComputerUserEvent";
  static constexpr auto fields = Table{required("kind", &T::kind), required("user", &T::user)};
};

template <>
struct qiv::rec::Form<qiv::ui::ComputerActionEvent> {
  using T = qiv::ui::ComputerActionEvent;
  static constexpr std::string_view name = "ComputerActionEvent";
  static constexpr auto fields =
      Table{required("kind", &T::kind), required("activity", &T::activity), required("line", &T::line)};
};

template <>
struct qiv::rec::Form<qiv::ui::ComputerHazardEvent> {
  using T = qiv::ui::ComputerHazardEvent;
  static constexpr std::string_view name = "ComputerHazardEvent";
  static constexpr auto fields = Table{required("kind", &T::kind), required("hazard", &T::hazard)};
};
