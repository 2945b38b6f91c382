/*
 * Runs chat turns in tests without the real chat engine. The host asks the engine for sessions,
 * each session gets an approval route, and the receiving half is put in the engine's `pending`,
 * from where the test host hands it to an approval forwarder. A turn then calls the body the test
 * gave, with the session's route and a sink that also notes events. WritingTurn supplies such a
 * body, which runs a whole harness turn on a scripted model.
 */
#include "qiv/ui/turns/turn_test_support.hpp"

#include <fstream>

#include "qiv/runtime/harness/turn_test_support.hpp"
#include "qiv/ui/host/turn_services.hpp"

namespace qiv::ui::testing {

ChatTurnOutcome answered(std::string text, std::uint64_t steps, bool cancelled) {
  return ChatTurnOutcome{{}, {}, TurnAnswer{std::move(text), steps, cancelled}, std::nullopt, 7};
}

TurnTestSession::TurnTestSession(std::shared_ptr<store::Store> store, SessionParts parts,
                                 std::shared_ptr<interact::ApprovalRoute> route, TurnBody body)
    : PartsSession(std::move(store), std::move(parts)), route_(std::move(route)), body_(std::move(body)) {
  // The engine's project can be replaced without its session record being touched, so the record
  // is brought in line here. It reads `parts_` because the parameter has been moved from.
  parts_.record.project = parts_.project.id;
}

ChatTurnOutcome TurnTestSession::run_turn(const TurnInput& input, const TurnPrompts&, TurnControl& control,
                                          const TurnEventSink& sink) {
  // Events are noted on the handles first, so they are up to date when the sink's receiver sees
  // the event. The function refers to `control` and `sink` by reference, so a body must not keep
  // it after returning.
  const TurnEventSink recorded = [&](const runtime::HarnessEvent& event) {
    control.note_event(event);
    sink(event);
  };
  control.stored->set(std::nullopt);  // stores nothing of the turn itself
  return body_(input.text, control, recorded, *route_);
}
void TurnTestSession::note_event(const runtime::HarnessEvent&) { ++noted; }
void TurnTestSession::set_last_request(const runtime::ContextReport& report) { last_request = report; }
void TurnTestSession::set_focus(std::optional<Focus> f) { focus = std::move(f); }
std::optional<std::uint32_t> TurnTestSession::current_turn_index() const { return index; }
void TurnTestSession::keep_steered(std::string text) { kept.push_back(std::move(text)); }

TurnTestEngine::TurnTestEngine(std::shared_ptr<store::Store> store, TurnBody body)
    : store_(std::move(store)), body_(std::move(body)) {}

std::string TurnTestEngine::display_name() const { return "QIV"; }
std::expected<std::unique_ptr<ChatSession>, UiError> TurnTestEngine::first_chat_session() { return make(parts); }
// Only the session id of the opening is used. The rest, the project included, is copied from the
// engine's own parts, so a requested project has no effect here.
std::expected<std::unique_ptr<ChatSession>, UiError> TurnTestEngine::open_chat(const ChatOpening& opening) {
  SessionParts other = parts;
  other.record = SessionRecord::make(opening.session.value_or("second-session"), parts.project.id, CarryPolicy{}, {});
  return make(std::move(other));
}
std::vector<std::shared_ptr<const ChatCommand>> TurnTestEngine::commands() const { return {}; }
void TurnTestEngine::set_time_zone(const std::string&) {}

// Every session made adds one entry to `pending`, in the same order. Whoever opens the chat has to
// take that entry and start a forwarder with it, or nothing receives the questions asked on the
// route.
std::unique_ptr<ChatSession> TurnTestEngine::make(SessionParts p) {
  auto [route, questions] = interact::ApprovalRoute::open();
  pending.push_back(std::move(questions));
  return std::make_unique<TurnTestSession>(store_, std::move(p), std::move(route), body_);
}

// `fx` is declared first and so is already built, which lets its store serve as the default. The
// project is set before the host opens, because the first session is made from the engine's parts.
TurnHost::TurnHost(TurnBody body, std::shared_ptr<ChatTurnServices> services, std::shared_ptr<store::Store> store,
                   std::optional<Project> project) {
  if (!services) services = std::make_shared<ChatTurnServices>();
  engine = std::make_shared<TurnTestEngine>(store ? store : fx.store, std::move(body));
  if (project) engine->parts.project = *project;
  HostOptions options;
  options.engine = engine;
  options.turn_services = services;
  // Takes the front entry, that of the first chat. The hook uses the host passed to it because the
  // member `host` is assigned only after Host::open has returned.
  options.start_hooks.push_back([this](const std::shared_ptr<Host>& h) {
    start_approval_forwarder(h, std::move(engine->pending.front()), h->current_chat());
  });
  auto opened = Host::open(std::move(options), {});
  EXPECT_TRUE(opened) << (opened ? std::string() : opened.error().full_text());
  host = opened->host;
  hub = std::make_unique<HubReader>(host->event_hub());
}

// Closes the host while the engine and the temporary store still exist; members are destroyed
// afterwards in reverse order, `fx` last.
TurnHost::~TurnHost() {
  if (host) host->close();
}

std::shared_ptr<ChatHandle> TurnHost::open_chat(std::string session) {
  auto chat = host->open_chat(ChatOpening{session, "", nullptr, std::nullopt});
  EXPECT_TRUE(chat);
  // The session just made put its entry at the back. Its forwarder is started before the chat
  // joins the open ones.
  start_approval_forwarder(host, std::move(engine->pending.back()), *chat);
  host->add_open_chat(*chat);
  return *chat;
}

struct WritingTurn::Fixture {
  runtime::harness::testing::TurnFixture t;
};

WritingTurn::WritingTurn() : fixture_(std::make_unique<Fixture>()) {
  auto& t = fixture_->t;
  workspace_ = t.project.workspace.value();
  // The adapter's output stream creates no folders, and without this the write would fail
  // silently.
  std::filesystem::create_directories(workspace_);
  auto write = runtime::ActionDescriptor::make("files.write", "write a file", RiskTier::mutate);
  t.add(std::make_shared<runtime::testing::TestAdapter>(
      "files", std::vector{write},
      [dir = workspace_](std::string_view, const Json& input, const runtime::CallContext&) -> runtime::ToolResult {
        std::ofstream(dir / input["path"].get<std::string>()) << input["content"].get<std::string>();
        return runtime::ToolOutput{};
      }));
  Json call = Json::object({{"name", "files.write"}, {"arguments", {{"path", "a.md"}, {"content", "hello"}}}});
  // Two replies make two steps: the first has no text and one call, which writes "hello" to a.md
  // in the workspace; the second has text and no calls, which ends the turn with "Wrote a.md."
  t.script(Json::array({Json::object({{"content", ""}, {"tool_calls", Json::array({call})}}),
                        Json::object({{"content", "Wrote a.md."}, {"tool_calls", Json::array()}})}));
}

WritingTurn::~WritingTurn() = default;

const std::filesystem::path& WritingTurn::workspace() const { return workspace_; }
std::shared_ptr<store::Store> WritingTurn::store() const { return fixture_->t.fx.store; }
const Project& WritingTurn::project() const { return fixture_->t.project; }

// The returned function holds `this`, so the WritingTurn must outlive every host that runs it.
TurnBody WritingTurn::body() {
  namespace harness = runtime::harness;
  return [this](std::string_view input, TurnControl& control, const TurnEventSink& sink,
                runtime::ApprovalAsker& route) {
    auto& t = fixture_->t;
    harness::HarnessSetup s = t.setup();
    // The shared pointer is built on an empty owner, so it points at the route without owning or
    // deleting it. The session owns the route and keeps it alive for the length of the turn.
    s.approval_route =
        std::make_shared<runtime::Approvals>(std::shared_ptr<runtime::ApprovalAsker>(std::shared_ptr<void>(), &route));
    // Shares the chat turn's cancel handle with the harness, so cancelling the chat's turn reaches
    // the harness turn.
    s.cancel_handle = control.cancel;
    auto r = harness::run_turn([&](runtime::HarnessEvent e) { sink(e); }, input, s, t.engine, t.prompts, t.project.id,
                               t.services);
    // The result has two layers: no value at all means the turn ended without a result and is
    // reported as "dropped", while a value holding an error passes on that runtime error.
    if (!r || !*r) {
      return ChatTurnOutcome{{},
                             {},
                             std::unexpected(TurnError::from_runtime(r ? r->error() : RuntimeError::io("dropped"))),
                             std::nullopt,
                             0};
    }
    // The harness's `stopped` becomes the answer's cancelled flag, so a stopped turn is still an
    // answer, not an error.
    return ChatTurnOutcome{{}, {}, TurnAnswer{(*r)->answer, (*r)->steps, (*r)->stopped}, 1, 5};
  };
}

}  // namespace qiv::ui::testing
