// AgentThread: one conversation of an agent as its conversation list shows
// it (newest first). Written only, never read: all seven keys always, with
// `updated_at` as RFC 3339 text and `running` as null when no unfinished task
// of the agent runs in it. Writing fails for a time that RFC 3339 text cannot
// hold (a year outside 0000..9999, an offset with seconds), so it is written
// with qiv::rec::try_write_value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qiv/core/record.hpp"
#include "qiv/core/timestamp.hpp"

namespace qiv::orchestrate {

struct AgentThread {
  std::string id;
  std::string title;  // empty when the conversation has none
  qiv::Timestamp updated_at;
  std::uint32_t turns = 0;
  std::optional<std::string> running;  // the agent's unfinished task in this conversation
  bool asking = false;                 // that task holds an unanswered question
  bool default_ = false;               // the agent's own conversation; "default" in JSON
};

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::AgentThread> {
  using T = qiv::orchestrate::AgentThread;
  static constexpr std::string_view name = "AgentThread";
  static constexpr bool write_only = true;
  static constexpr auto fields = Table{required("id", &T::id),
                                       required("title", &T::title),
                                       required("updated_at", &T::updated_at),
                                       required("turns", &T::turns),
                                       defaulted("running", &T::running, always),
                                       required("asking", &T::asking),
                                       required("default", &T::default_)};
};
