// What the agents of one project said to one another, rebuilt from the
// stored agent, task and message records on every call (nothing of it is
// stored as such):
//
//   load_exchanges       every handed-over task (its request, then its reply
//                        or its failure) and every message between two known
//                        agents of the project, oldest first
//   exchange_lines_read  one Line per turn of an agent that reached others,
//                        in that chat (none: the agent's main chat)
//   exchange_talk_read   the messages between two agents, the latest 200,
//                        each text cut to its first 2000 characters
//
// Each list is one scoped store query of the project. A record that does not
// read is skipped by the read-models' one rule (readable.hpp), its warning
// (target kExchangeLog) "skipping a damaged agent record: {why}" (or task,
// or message) with the field `project`; a list the store cannot read fails
// the whole call.
//
//   auto lines = QIV_TRY(exchange_lines_read(store, "p1", "scout", std::nullopt));
//   Json answer = orchestrate::write_lines_json(lines);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/talk.hpp"
#include "qiv/store/store.hpp"
#include "qiv/ui/limits.hpp"

namespace qiv::ui {

inline constexpr std::string_view kExchangeLog = "qiv_orchestrate::orchestrator::exchange";

struct ExchangeAgent {
  std::string title;
  std::string look;
  std::optional<std::string> session;  // the agent's main chat
};

struct ExchangeEntry {
  std::string a;     // whose side: the handing agent, or the sender
  std::string b;     // the other: the task's owner, or the receiver
  std::string from;  // who spoke
  std::string text;  // scrubbed; empty for a failure
  std::string turn;  // the task of `a` during which it happened
  std::optional<std::string> thread;  // the side thread of that turn
  std::optional<std::string> work;    // the handed-over task
  std::uint64_t at_ms = 0;
  bool failed = false;
  bool pending = false;  // a request whose task has not ended
};

// The project's agents by name; of two records of one name the later listed.
[[nodiscard]] std::expected<std::map<std::string, ExchangeAgent>, orchestrate::OrchError> load_exchange_agents(
    store::Store& store, std::string_view project);

[[nodiscard]] std::expected<std::vector<ExchangeEntry>, orchestrate::OrchError> load_exchanges(store::Store& store,
                                                                                  std::string_view project);

// An agent the project does not know has no lines.
[[nodiscard]] std::expected<std::vector<orchestrate::Line>, orchestrate::OrchError> exchange_lines_read(store::Store& store,
                                                                              std::string_view project,
                                                                              std::string_view agent,
                                                                              std::optional<std::string> session);

// "no agent named `<name>`" for the first of `a`, `b` the project does not know.
[[nodiscard]] std::expected<orchestrate::Talk, orchestrate::OrchError> exchange_talk_read(store::Store& store, std::string_view project,
                                                                std::string_view a, std::string_view b);

}  // namespace qiv::ui
