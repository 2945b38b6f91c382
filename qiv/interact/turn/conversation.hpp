// What a General turn works on: one open conversation and what the
// interaction core keeps beside it. Whoever holds the conversation (the
// interaction core, under its session lock) hands it to run_general_turn;
// nothing here has a lock of its own.
//
//   session      the conversation as opened (record, recent turns, unread posts)
//   artifacts    the project's artifacts by id, their names as values
//   turns        the conversation's finished turns, newest last, at most 16
//   models       the conversation's two model tiers; model_ready is false
//                while its stored model could not be opened
//   running      what the running turn keeps beside the record: steering
//                texts, picture references, a resumed goal, its mode
//   openings     the holder's kept openings and record reads, shared by its
//                turns and the previews of their next requests
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "qiv/core/records/focus.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/interact/interaction/turn_record.hpp"
#include "qiv/interact/limits.hpp"
#include "qiv/runtime/models/router.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {
class Orchestrator;
}

namespace qiv::interact {

struct RecentTurn {
  bool recorded = false;          // the turn added a Turn to the conversation
  std::uint32_t newest_index = 0;  // of the newest Turn (wraps to 4294967295 without one)
  TurnRecord record;
};

struct RunningTurn {
  std::vector<std::string> steered;
  std::vector<std::string> pictures;
  std::optional<Goal> goal;
  std::optional<ExecutionMode> mode;
};

struct GeneralConversation {
  std::shared_ptr<store::Store> store;
  runtime::session::OpenSession session;
  std::optional<Focus> focus;
  std::unordered_map<std::string, std::string> artifacts;
  std::deque<RecentTurn> turns;
  std::shared_ptr<orchestrate::Orchestrator> orchestrator;
  runtime::ModelPair models;
  bool model_ready = true;
  RunningTurn running;
  // Its holder's kept reads of the store (none: every reload reads it).
  std::shared_ptr<runtime::session::SessionOpenings> openings;

  SessionRecord& record() { return session.record; }
  const SessionRecord& record() const { return session.record; }
};

}  // namespace qiv::interact
