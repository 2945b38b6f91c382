// What the chat calls change on a chat's session, beyond what the host reads
// of it (engine.hpp's ChatSession): its stored record and its model. A
// session implements SessionControl, or is the interaction engine's session,
// whose record is written here; any other cannot be changed.
//
// Every call is made under the chat's session lock, as for ChatSession.
//
//   QIV_TRY(store_session_record(lock->session(), std::move(record)));
//   auto label = change_session_model(lock->session(), "mock:fast");
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/records/project.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/interact/interaction/turn_record.hpp"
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

  // Takes the stored record of the session's own project after it changed.
  virtual void replace_project(Project project) = 0;

  // The latest turn the session holds in memory, none when it holds none.
  virtual std::optional<interact::TurnRecord> latest_turn() const { return std::nullopt; }
};

inline constexpr std::string_view kSessionFixed = "this chat's session cannot be changed here";

// Stores the record as the session's; the store's error text otherwise.
[[nodiscard]] std::expected<void, std::string> store_session_record(ChatSession& session, SessionRecord record);

// Switches the chat to the model of a `provider:model` spec; the new
// client's label, or the error's text with nothing changed.
[[nodiscard]] std::expected<std::string, std::string> change_session_model(ChatSession& session, std::string_view spec);

// Gives the session the changed record of its own project (a project of
// another id is ignored).
void replace_session_project(ChatSession& session, Project project);

// The latest turn the session holds in memory (its recent turns); none when
// it holds none, also when the store has older ones.
std::optional<interact::TurnRecord> latest_session_turn(ChatSession& session);

}  // namespace qiv::ui
