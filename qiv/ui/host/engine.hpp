// The interaction engine as the host holds it, and each chat's session on it.
//
// The program's entry builds an InteractionEngine from its runtime parts and
// session settings and hands it to Host::open inside HostOptions. The host
// asks it for the first chat's session (a ChatSession: the engine's per-chat
// state), reads the chat commands it registered, and passes the page's time
// zone to it. A ChatSession owns its chat's turns: the host's turn task hands
// it the message (TurnInput) and the turn's handles, and the session reports
// every harness event of the turn to the sink it is given, in order. It also
// takes the changes the chat calls make (its record, its model, its
// project), answers the chat's commands and measures an idle chat's context.
//
// Every ChatSession call is made by whoever holds the chat's session lock
// (ChatHandle::lock_session), so the session needs no lock of its own for
// its per-chat state.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>

#include "qiv/core/records/focus.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/interact/interaction/approval_route.hpp"
#include "qiv/interact/interaction/error.hpp"
#include "qiv/interact/turn/turn_error.hpp"
#include "qiv/model/client.hpp"
#include "qiv/runtime/events/turn_records.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/host/views.hpp"

namespace qiv::runtime::harness {
struct ConversationState;
}  // namespace qiv::runtime::harness

namespace qiv::store {
class Store;
}
namespace qiv::orchestrate {
class Orchestrator;
}
namespace qiv::runtime {
struct HarnessEvent;
}
namespace qiv::runtime::session {
class SessionOpenings;
}
namespace qiv::runtime::harness {
struct PromptSet;
}
namespace qiv::model {
class LaneTable;
}
namespace qiv::interact {
class Interaction;
class TurnControl;
class Links;
class WaitingList;
struct CommandDescription;
struct GeneralConversation;
struct InteractionConfig;
struct OpenOptions;
struct Orchestration;
struct Reply;
struct UnreadableRecord;
struct TurnRecord;
struct UsageView;
}  // namespace qiv::interact

namespace qiv::ui {

struct GeneralTurnParts;

// A picture sent with a message: its name as sent and its encoded bytes.
struct TurnPicture {
  std::string name;
  std::string media_type;
  std::shared_ptr<const std::string> bytes;
};

// The person's message as it travels from `send` to the chat's turn.
struct TurnInput {
  std::string text;
  std::vector<TurnPicture> pictures;
};

// What went wrong in a turn, as the General conversation turn reports it.
using interact::TurnError;
using interact::TurnErrorKind;

struct TurnAnswer {
  std::string text;
  std::uint64_t steps = 0;
  bool cancelled = false;
};

// What a chat's turn returns.
struct ChatTurnOutcome {
  std::vector<std::string> footer;
  std::vector<std::string> undelivered;  // messages sent while the turn ran that it did not take in
  std::expected<TurnAnswer, TurnError> result;
  std::optional<std::uint32_t> index;  // the stored turn's number
  std::uint64_t elapsed_ms = 0;
};

// Takes each harness event of a turn, in order, on the turn's thread.
using TurnEventSink = std::function<void(const runtime::HarnessEvent&)>;

// What every chat turn's agent is told (none: the harness defaults).
using TurnPrompts = std::shared_ptr<const runtime::harness::PromptSet>;

// What an idle chat's next request would hold, measured without a model:
// the measured request, the last report of the chat's own requests, and the
// session record and artifact count the view's counts come from.
struct IdleContext {
  runtime::ContextReport measured;
  std::optional<runtime::ContextReport> last;
  SessionRecord record;
  std::size_t artifacts = 0;
  // The conversation as the measurement opened it, for what else is read of
  // it at the same moment, and the tokens of its transcript.
  std::shared_ptr<const runtime::harness::ConversationState> opened;
  std::uint32_t transcript_tokens = 0;
};

// One registered chat command as the page lists it: the name, summary,
// usage, aliases and group the engine's command tells of itself, read when
// the engine lists its commands (command_table.hpp holds the whole type).
using ChatCommand = interact::CommandDescription;

// The computer-use service as the host reads it (computer_use.hpp): the
// runtime's Computer state, when it has one.
class ComputerUse;

struct KeyHint {
  std::string key;
  std::string action;
  friend bool operator==(const KeyHint&, const KeyHint&) = default;
};

// One chat's session: its own interact::Interaction (the engine's per-chat
// state). Its turn is the General conversation turn, run on a conversation
// opened from the chat's stored session, with the engine's models,
// approvals, focus and runtime (its turn settings and per-turn tools), the
// host's prompt set and the project's standing instructions (bound rule
// sets, AGENTS.md). A conversation bound to a work item takes the work path
// of the engine's orchestrator (admission, turn slot, a lane of its
// capacity source); without an orchestrator such a conversation is refused.
//
//   auto session = std::make_unique<ChatSession>(std::move(engine), std::move(approvals));
//   ChatTurnOutcome outcome = session->run_turn(input, prompts, *control, sink);   // under the chat's lock
//
// While a turn runs, the session knows its conversation: the running turn's
// index is the one its stored record carries, and a message steered in is
// kept with the conversation, so a turn recorded as failed still has it.
class ChatSession {
 public:
  ChatSession(std::unique_ptr<interact::Interaction> engine, std::optional<interact::PendingApprovals> approvals);
  ~ChatSession();
  ChatSession(const ChatSession&) = delete;
  ChatSession& operator=(const ChatSession&) = delete;

  interact::Interaction& engine() { return *engine_; }
  const interact::Interaction& engine() const { return *engine_; }
  const std::vector<KeyHint>& key_hints() const { return key_hints_; }

  // The store the session works on; the host keeps the first chat's.
  std::shared_ptr<store::Store> store() const;
  const SessionRecord& record() const;
  const Project& project() const;

  // What the workspace summary shows.
  std::string display_name() const;
  std::optional<std::string> tagline() const;
  // The chat's two model clients: the chat's model serves both roles.
  model::SharedClient first_model() const;
  model::SharedClient second_model() const;
  // The grants of the session's approval store, in its order.
  std::vector<std::string> grants() const;
  bool detail() const;

  // The orchestrator of the session's project, when it has one.
  std::shared_ptr<orchestrate::Orchestrator> orchestrator() const;

  // The runtime's Computer state, when it was built with one.
  std::shared_ptr<ComputerUse> computer_use() const;

  // Replaces the key hints the session's own view lists beside its commands.
  void set_key_hints(std::vector<KeyHint> hints);

  // What the chat calls change. Makes `record` the session's record and
  // stores it; on a store error the session keeps its old record and the
  // error is answered.
  [[nodiscard]] std::expected<void, UiError> store_record(SessionRecord record);
  // Switches the chat to the model of a `provider:model` spec (its clients
  // and the recorded model); the new client's label, or the error with
  // nothing changed.
  [[nodiscard]] std::expected<std::string, UiError> change_model(std::string_view spec);
  // Takes the stored record of the session's own project after it changed
  // (replace_session_project below hands only that one).
  void replace_project(Project project);
  // The latest turn the session holds in memory; none when it holds none,
  // also when the store has older ones.
  std::optional<interact::TurnRecord> latest_turn() const;

  // The chat's turn. Blocking; records each harness event in the control's
  // live record (TurnControl::note_event) and then reports it to `sink`, in
  // order, on the calling thread; stops early when the control's scope is
  // cancelled. Sets the control's `stored` as soon as the turn's record is
  // stored or could not be (the sender of the message waits for it).
  ChatTurnOutcome run_turn(const TurnInput& input, const TurnPrompts& prompts, interact::TurnControl& control,
                           const TurnEventSink& sink);
  // What the host's turn sink hands back while the turn runs: the last
  // context report of the turn's own requests, and a steering message kept
  // in the stored turn.
  void set_last_request(const runtime::ContextReport& report);
  void keep_steered(std::string message);
  // The running turn's index, when it has one.
  std::optional<std::uint32_t> current_turn_index() const;
  // Replaces the focus the next requests carry; none clears it.
  void set_focus(std::optional<Focus> focus);

  // The receiving half of the chat's approval route, once; none when it
  // was taken already.
  std::optional<interact::PendingApprovals> take_approvals() { return std::exchange(approvals_, std::nullopt); }
  // Runs the chat command of that name or alias; none when there is none.
  std::optional<std::expected<interact::Reply, UiError>> run_command(std::string_view name,
                                                                    std::string_view arguments,
                                                                    std::stop_token stop);
  // The session's usage as /usage shows it.
  interact::UsageView usage() const;
  // The prompt set the host's turns run with, for the commands that measure
  // what the next request would hold.
  void use_prompts(TurnPrompts prompts) { prompts_ = std::move(prompts); }
  // The host's attention list, for /waiting.
  void use_waiting_list(std::shared_ptr<interact::WaitingList> list);
  // Measures the idle chat's next request; the error when it cannot.
  [[nodiscard]] std::expected<IdleContext, UiError> measure_context(const TurnPrompts& prompts);

 private:
  // The conversation a turn runs on, with its parts.
  [[nodiscard]] std::expected<GeneralTurnParts, interact::TurnError> general_turn_parts(const TurnPrompts& prompts);

  std::unique_ptr<interact::Interaction> engine_;
  std::optional<interact::PendingApprovals> approvals_;
  std::vector<KeyHint> key_hints_;
  TurnPrompts prompts_;
  interact::GeneralConversation* running_ = nullptr;  // while run_turn runs the turn
  // The conversation's openings and record reads: the view after a turn
  // makes them, and the next turn makes them again from the same store.
  std::shared_ptr<runtime::session::SessionOpenings> openings_;
};

// Gives the session the changed record of its own project (a project of
// another id is ignored).
void replace_session_project(ChatSession& session, Project project);

// Which chat to open, for InteractionEngine::open_chat.
struct ChatOpening {
  std::optional<std::string> session;       // a stored session; none: a new one
  // The project of a new session; with a stored session, the project the
  // chat stands in when the session's own is gone (empty: refused).
  std::string project;
  model::SharedClient client;               // in place of the session's own client, when set
  std::optional<std::string> model_choice;  // recorded with a new session that uses `client`
};

// The engine of every chat: each chat's session is an interaction engine of
// its own (interact::Interaction), the first made by Interaction::open, the
// others from the first one's base.
//
//   auto engine = std::make_shared<InteractionEngine>(std::move(config), options);
//   HostOptions host_options{.engine = engine, ...};
//
// Each chat gets an approval route of its own, whose receiving half the
// chat's session keeps until the host's intake takes it
// (ChatSession::take_approvals). Nobody taking it leaves the route's
// questions queued until the session goes, and then they are denied. The
// engine's state is kept out of this header, which every caller of the host
// includes.
class InteractionEngine {
 public:
  InteractionEngine(interact::InteractionConfig config, interact::OpenOptions options);
  ~InteractionEngine();
  InteractionEngine(const InteractionEngine&) = delete;
  InteractionEngine& operator=(const InteractionEngine&) = delete;

  // The runtime's display name.
  std::string display_name() const;

  // Opens the engine and builds the first chat's session (once: a second
  // call is refused), running `in_first_commit` on the store inside the
  // opening's first commit. The error is handed on unchanged.
  [[nodiscard]] std::expected<std::unique_ptr<ChatSession>, UiError> first_chat_session(
      std::function<void(store::Store&)> in_first_commit = {});

  // The session of another chat: a stored session (by id or its beginning;
  // its stored model when that can be built, unless the opening gives a
  // client) or a new session of the opening's project. The error is handed
  // on unchanged.
  [[nodiscard]] std::expected<std::unique_ptr<ChatSession>, UiError> open_chat(const ChatOpening& opening);

  // The registered chat commands, one per name in registration order (the
  // first command of a name wins), as the page lists them.
  std::vector<ChatCommand> commands() const;

  // The person's time zone as the page reports it: kept when a daily time of
  // 09:00 can be built in it, otherwise the zone is cleared.
  void set_time_zone(const std::string& zone);

  // The links to other computers; none before opening or without them.
  std::shared_ptr<interact::Links> links() const;

  // The registry, or else the single orchestrator; empty before opening.
  interact::Orchestration orchestration() const;

  // Whether the first session was opened on an existing session.
  bool resumed() const;
  // The stored work records the opening left unread; none before opening.
  std::vector<interact::UnreadableRecord> unreadable_at_opening() const;
  // The project's orchestrator from the registry, opened on first use (the
  // opener's error unchanged); null without a registry or before opening.
  [[nodiscard]] std::expected<std::shared_ptr<orchestrate::Orchestrator>, interact::InteractError>
  registry_orchestrator(const Project& project) const;
  // The runtime's model lanes and account limiters; none before opening.
  std::shared_ptr<model::LaneTable> lanes() const;

 private:
  struct State;
  const std::unique_ptr<State> state_;
};

}  // namespace qiv::ui
