// Assignment: the part of a stored task record ("orch_task") that tells who
// carries a task and where it reports: id, project, owner, parent, report_to.
// Read only; other keys of the task record are skipped. A value that is
// neither an object nor an array is refused naming "struct Assignment".
#pragma once

#include <optional>
#include <string>

#include "qiv/core/record.hpp"

namespace qiv::orchestrate {

struct Assignment {
  std::string id;
  std::string project;
  std::string owner;
  std::optional<std::string> parent;
  std::optional<std::string> report_to;
};

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::Assignment> {
  using T = qiv::orchestrate::Assignment;
  static constexpr std::string_view name = "Assignment";
  static constexpr auto fields = Table{required("id", &T::id),
                                       required("project", &T::project),
                                       required("owner", &T::owner),
                                       defaulted("parent", &T::parent, always),
                                       defaulted("report_to", &T::report_to, always)};
};
