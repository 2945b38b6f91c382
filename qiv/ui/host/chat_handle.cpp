/*
 * Keeps one chat's session, its running turn and a copied view behind separate locks, so the page
 * can be answered while a call holds the session for long. Whoever changes the session does so
 * under its lock and then refreshes the view; until that refresh, readers see the earlier copy.
 * Turns occupy a single slot, filled at the start and emptied by whoever ends that same turn.
 */
#include "qiv/ui/host/chat_handle.hpp"

#include "qiv/runtime/harness/records.hpp"
#include "qiv/ui/host/chat_models.hpp"

namespace qiv::ui {

std::string spec_for_role(const ChatSession& session, runtime::harness::ModelRole role) {
  using enum runtime::harness::ModelRole;
  // These five roles use the first model and all others the second; a missing client gives an
  // empty spec.
  const bool fast = role == classify || role == plan || role == summarize || role == select || role == extract;
  const auto client = fast ? session.first_model() : session.second_model();
  return client ? client->spec() : std::string();
}

std::string model_label(const ChatSession& session) {
  const auto first = session.first_model();
  const auto second = session.second_model();
  std::string label = first ? first->label() : std::string();
  // Clients are compared by pointer, so one client in both places is named once: labels `A` and
  // `B` give `A · B`, a shared client just `A`.
  if (second && second != first) label += " · " + second->label();
  return label;
}

Summary summary_of(const ChatSession& session) {
  const SessionRecord& record = session.record();
  const Project& project = session.project();
  Summary s;
  s.name = session.display_name();
  s.tagline = session.tagline();
  s.model = model_label(session);
  s.project = ProjectSummary::of(project, true);
  s.session = SessionSummary::of(record, project.name, true);
  s.work = record.work_item;
  s.grants = session.grants();
  s.detail = session.detail();
  s.execution_mode = record.execution_mode;
  s.execution_mode_revision = record.execution_mode_revision;
  return s;
}

ChatHandle::ViewState ChatHandle::make_view(const ChatSession& session) {
  const SessionRecord& record = session.record();
  Summary summary = summary_of(session);
  auto written = summary.write_json();
  return ViewState{.view = ChatView{record.id, record.title, record.project,
                                    written ? std::move(*written) : Json(), session.orchestrator()},
                   .written = std::move(summary)};
}

// The view is built from session_, not from the moved-from parameter; this relies on session_
// being declared before view_.
ChatHandle::ChatHandle(std::unique_ptr<ChatSession> session)
    : session_(std::move(session)), view_("chat view", make_view(*session_)) {}

std::optional<ChatHandle::SessionLock> ChatHandle::lock_session(std::stop_token stop) {
  auto guard = session_mutex_.acquire(std::move(stop));
  if (!guard) return std::nullopt;
  // The lock carries a plain pointer to the session this handle owns, so its holder must keep the
  // handle alive too.
  return SessionLock(std::move(*guard), session_.get());
}

std::optional<ChatHandle::SessionLock> ChatHandle::try_lock_session() {
  auto guard = session_mutex_.try_acquire();
  if (!guard) return std::nullopt;
  return SessionLock(std::move(*guard), session_.get());
}

bool ChatHandle::is_turn_running() const { return turn_.lock()->has_value(); }

void ChatHandle::set_running_turn(std::optional<RunningTurn> turn) { *turn_.lock() = std::move(turn); }

// The test and the fill happen under one lock, so of two callers starting at once exactly one gets
// true.
bool ChatHandle::try_start_turn(RunningTurn turn) {
  auto slot = turn_.lock();
  if (slot->has_value()) return false;
  *slot = std::move(turn);
  return true;
}

bool ChatHandle::steer(std::string text) {
  auto slot = turn_.lock();
  if (!slot->has_value()) return false;
  // The queue drops a blank remark.
  if ((*slot)->steer) (*slot)->steer->push(std::move(text));
  return true;
}

bool ChatHandle::end_turn(const std::shared_ptr<std::atomic<bool>>& finished) {
  auto slot = turn_.lock();
  // The flag's address identifies the turn: a late ending of an earlier turn finds another flag
  // here and leaves the newer turn running.
  if (!slot->has_value() || (*slot)->finished != finished) return false;
  slot->reset();
  return true;
}

std::optional<RunningTurn> ChatHandle::running_turn() const { return *turn_.lock(); }

std::optional<std::string> ChatHandle::running_input() const {
  auto turn = turn_.lock();
  if (!turn->has_value()) return std::nullopt;
  return (*turn)->input;
}

std::string ChatHandle::session_id() const { return view_.lock()->view.session; }

ChatView ChatHandle::view() const { return view_.lock()->view; }

// The summary is compared under the view lock but written to JSON outside it, so readers don't
// wait for the writing. The caller's session lock keeps a second refresh from slipping in between
// the two lockings.
void ChatHandle::refresh_view(const ChatSession& session) {
  Summary summary = summary_of(session);
  std::optional<Json> kept;
  {
    auto state = view_.lock();
    if (state->written == summary) kept = state->view.summary;
  }
  const SessionRecord& record = session.record();
  ChatView fresh{record.id, record.title, record.project, Json(), session.orchestrator()};
  // Only the summary's JSON is reused; title, project and orchestrator are taken fresh each time.
  if (kept) {
    fresh.summary = std::move(*kept);
  } else if (auto written = summary.write_json()) {
    fresh.summary = std::move(*written);
  }
  auto state = view_.lock();
  state->view = std::move(fresh);
  state->written = std::move(summary);
}

std::optional<Json> ChatHandle::running_view() const {
  // The turn lock is released before the view lock is taken, so the turn may already have ended
  // when the result is returned.
  auto input = running_input();
  if (!input) return std::nullopt;
  Json out = Json::object();
  {
    const auto state = view_.lock();
    out["session"] = state->view.session;
    out["title"] = state->view.title;
    out["project"] = state->view.project;
  }
  out["input"] = std::move(*input);
  return out;
}

}  // namespace qiv::ui
