// Origin: who created a task, internally tagged by "by":
//   {"by":"external"}                          from outside the agents
//   {"by":"agent","agent":"a1","task":"t1"}    made by agent a1 while it ran t1
// The tag may stand anywhere when read; keys beside the variant's own are
// skipped. Array form: ["external"], ["agent","a1","t1"].
#pragma once

#include <string>
#include <variant>

#include "qiv/core/record.hpp"

namespace qiv::orchestrate {

struct ExternalOrigin {};
struct AgentOrigin {
  std::string agent;
  std::string task;
};
struct Origin : std::variant<ExternalOrigin, AgentOrigin> {
  using variant::variant;
};

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::AgentOrigin> {
  using T = qiv::orchestrate::AgentOrigin;
  static constexpr std::string_view name = "Agent";
  static constexpr auto fields = Table{required("agent", &T::agent), required("task", &T::task)};
};

template <>
struct qiv::rec::UnionForm<qiv::orchestrate::Origin> {
  static constexpr std::string_view name = "Origin";
  static constexpr Tagging tagging = internal_tag("by");
  static constexpr auto variants = Table{variant<qiv::orchestrate::ExternalOrigin>("external"),
                                         variant<qiv::orchestrate::AgentOrigin>("agent")};
};

// Compiled once, in origin.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::AgentOrigin);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::Origin);
