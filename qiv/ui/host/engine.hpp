// What the host needs of the interaction engine: the seam between the host
// and the engine that holds each chat's conversation state.
//
// The program's entry builds an InteractionEngine from its runtime parts and
// session settings and hands it to Host::open inside HostOptions. The host
// asks it for the first chat's session (a ChatSession: the engine's per-chat
// state), reads the chat commands it registered, and passes the page's time
// zone to it. A ChatSession reports what happens in its chat through the
// ChatEventSink it was built with; the host's event pump (started through a
// start hook) reads the other end.
//
// Every ChatSession call is made by whoever holds the chat's session lock
// (ChatHandle::lock_session), so implementations need no lock of their own
// for their per-chat state.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qiv/core/channel.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/model/client.hpp"
#include "qiv/runtime/events/harness_event.hpp"
#include "qiv/ui/host/views.hpp"

namespace qiv::store {
class Store;
}
namespace qiv::orchestrate {
class Orchestrator;
}

namespace qiv::ui {

// What a chat's session reports to the host: the harness events of its turns.
using ChatEvent = runtime::HarnessEvent;
using ChatEventChannel = Channel<ChatEvent>;

// The sending end of a chat's event channel, shared with the session that
// reports through it.
class ChatEventSink {
 public:
  explicit ChatEventSink(std::shared_ptr<ChatEventChannel> channel) : channel_(std::move(channel)) {}
  // False once the host stopped listening.
  bool send(ChatEvent event) { return channel_->send(std::move(event)); }

 private:
  std::shared_ptr<ChatEventChannel> channel_;
};

// One registered chat command as the page lists it.
class ChatCommand {
 public:
  virtual ~ChatCommand() = default;
  virtual std::string name() const = 0;
  virtual std::string summary() const = 0;
  virtual std::string usage() const = 0;
  virtual std::vector<std::string> aliases() const = 0;
  virtual std::string group() const = 0;
};

// The computer-use service as the host reads it.
class ComputerUse {
 public:
  virtual ~ComputerUse() = default;
  // Whether the draft check is switched on and the application in front has
  // a message-draft safety setting.
  virtual bool draft_check_applies() const = 0;
  // Checks the draft; the error text reaches the page unchanged.
  [[nodiscard]] virtual std::expected<void, std::string> check_draft() = 0;
  // A copy of the recorded hazard, taken under the service's state lock.
  virtual std::optional<HazardStatus> current_hazard() const = 0;
  // The computer view for the page: null, or {owner, who, session}.
  virtual Json view() const = 0;
};

struct KeyHint {
  std::string key;
  std::string action;
  friend bool operator==(const KeyHint&, const KeyHint&) = default;
};

// One chat's conversation state (the engine's per-chat session).
class ChatSession {
 public:
  virtual ~ChatSession() = default;

  // The store the session works on; the host keeps the first chat's.
  virtual std::shared_ptr<store::Store> store() const = 0;
  virtual const SessionRecord& record() const = 0;
  virtual const Project& project() const = 0;

  // What the workspace summary shows.
  virtual std::string display_name() const = 0;
  virtual std::optional<std::string> tagline() const = 0;
  // The chat's two model clients; they may be the same instance.
  virtual model::SharedClient first_model() const = 0;
  virtual model::SharedClient second_model() const = 0;
  // The grants of the session's approval store, in its order.
  virtual std::vector<std::string> grants() const = 0;
  virtual bool detail() const = 0;

  // The orchestrator of the session's project, when it has one.
  virtual std::shared_ptr<orchestrate::Orchestrator> orchestrator() const = 0;

  // The optional computer-use service (none on a runtime without it).
  virtual std::shared_ptr<ComputerUse> computer_use() const = 0;

  // Replaces the key hints the session's own view lists beside its commands.
  virtual void set_key_hints(std::vector<KeyHint> hints) = 0;
};

// Which chat to open, for InteractionEngine::open_chat.
struct ChatOpening {
  std::optional<std::string> session;       // a stored session; none: a new one
  // The project of a new session; with a stored session, the project the
  // chat stands in when the session's own is gone (empty: refused).
  std::string project;
  model::SharedClient client;               // in place of the session's own client, when set
  std::optional<std::string> model_choice;  // recorded with a new session that uses `client`
};

class InteractionEngine {
 public:
  virtual ~InteractionEngine() = default;

  // The runtime's display name.
  virtual std::string display_name() const = 0;

  // Builds the first chat's session, reporting through `sink`. The error's
  // text is handed on unchanged.
  [[nodiscard]] virtual std::expected<std::unique_ptr<ChatSession>, std::string> first_chat_session(
      std::shared_ptr<ChatEventSink> sink) = 0;

  // Builds the session of another chat, reporting through `sink`; the
  // error's text is handed on unchanged.
  [[nodiscard]] virtual std::expected<std::unique_ptr<ChatSession>, std::string> open_chat(
      const ChatOpening& opening, std::shared_ptr<ChatEventSink> sink) = 0;

  // The registered chat commands, in registration order.
  virtual std::vector<std::shared_ptr<const ChatCommand>> commands() const = 0;

  // The person's time zone as the page reports it: kept when a daily time of
  // 09:00 can be built in it, otherwise the zone is cleared.
  virtual void set_time_zone(const std::string& zone) = 0;
};

}  // namespace qiv::ui
