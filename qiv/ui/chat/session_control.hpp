// What the chat calls change on a chat's session, beyond what the host reads
// of it (engine.hpp's ChatSession). The engine's session implements both;
// a session that does not cannot be changed from a chat call.
//
// Every call is made under the chat's session lock, as for ChatSession.
//
//   if (auto* control = session_control(lock->session())) QIV_TRY(control->store_record(record));
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "qiv/core/records/session.hpp"
#include "qiv/ui/host/engine.hpp"

namespace qiv::ui {

class SessionControl {
 public:
  virtual ~SessionControl() = default;

  // Makes `record` the session's record and stores it (the store's session
  // write); on a store error the session keeps its old record and the
  // error's text is answered.
  [[nodiscard]] virtual std::expected<void, std::string> store_record(SessionRecord record) = 0;

  // Switches the chat to the model of a `provider:model` spec (its clients
  // and the session's recorded model); answers the new client's label, or
  // the error's text with nothing changed.
  [[nodiscard]] virtual std::expected<std::string, std::string> change_model(std::string_view spec) = 0;
};

inline constexpr std::string_view kSessionFixed = "this chat's session cannot be changed here";

// The session's control, or null.
inline SessionControl* session_control(ChatSession& session) { return dynamic_cast<SessionControl*>(&session); }

}  // namespace qiv::ui
