// Messages between agents: who sends one, and the record each delivered
// message leaves behind.
//
// The sender of a message is never taken from what a page or a model says: the
// code that serves the caller states who the caller is (the host for the
// person, the agent-tool handler for an agent inside one of its tasks) and the
// orchestrator takes the sender's name and task from that.
//
//   orch.agents().deliver_message(CallerIdentity::person(), "scout", "look at the logs", "", std::nullopt);
//   orch.agents().deliver_message(CallerIdentity::agent("planner", "t-12"), "scout", "done?", "", std::nullopt);
//
// MessageEdge is the lasting record of one delivered message, stored as a
// record of kind "orch_message" in the project's scope under the id
// "<at_ms>-<32 hex digits>". Its stored JSON holds "from", "to", "task" (null
// when none), "at_ms" and, when not empty, "text" (scrubbed of secrets,
// trimmed, cut to 1000 characters and "…"). Reading needs from, to and at_ms,
// takes a missing task as none and ignores the text and any other key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/record.hpp"
#include "qiv/runtime/harness/turn_steer_queue.hpp"

namespace qiv::orchestrate {

inline constexpr std::string_view kMessageEdgeKind = "orch_message";

// The sender name of the person working in the program.
inline constexpr std::string_view kPersonSender = "user";

// Context a message may carry, and context an agent may have waiting.
inline constexpr std::size_t kMessageContextLimit = runtime::harness::kSteerContextMaxBytes;
inline constexpr std::size_t kPendingContextLimit = runtime::harness::kSteerPendingContextMaxBytes;

// The longest message text kept in the stored record and the event.
inline constexpr std::size_t kMessageTextKept = 1000;

struct CallerIdentity {
  std::string name;
  std::optional<std::string> task;  // the task an agent sends from
  bool is_agent = false;

  // The person, speaking through the host.
  static CallerIdentity person() { return {std::string(kPersonSender), std::nullopt, false}; }
  // An agent, from inside the turn of one of its tasks.
  static CallerIdentity agent(std::string name, std::string task) { return {std::move(name), std::move(task), true}; }
};

struct MessageEdge {
  std::string from;
  std::string to;
  std::optional<std::string> task;
  std::uint64_t at_ms = 0;

  friend bool operator==(const MessageEdge&, const MessageEdge&) = default;
};

// The stored form: the edge and the kept text. Written only.
struct StoredMessageEdge {
  std::string from;
  std::string to;
  std::optional<std::string> task;
  std::uint64_t at_ms = 0;
  std::string text;
};

// A fresh store id for a message delivered at `at_ms`.
std::string message_edge_id(std::uint64_t at_ms);

// The text a message is stored and announced with: secrets scrubbed, white
// space trimmed, cut to kMessageTextKept characters and "…".
std::string message_text_kept(std::string_view text);

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::MessageEdge> {
  using T = qiv::orchestrate::MessageEdge;
  static constexpr std::string_view name = "MessageEdge";
  static constexpr auto fields = Table{required("from", &T::from), required("to", &T::to),
                                       defaulted("task", &T::task, always), required("at_ms", &T::at_ms)};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::StoredMessageEdge> {
  using T = qiv::orchestrate::StoredMessageEdge;
  static constexpr std::string_view name = "MessageEdge";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      Table{required("from", &T::from), required("to", &T::to), defaulted("task", &T::task, always),
            required("at_ms", &T::at_ms), defaulted("text", &T::text, omit_empty)};
};
