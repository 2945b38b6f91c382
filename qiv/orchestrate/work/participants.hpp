// Who takes part in a conversation: the owners of the tasks that report into
// it and of every task below those, however deep, read from the project's
// stored task records (not the orchestrator's memory).
//
//   auto found = conversation_participants(store, project_id, {session_id});
//   // found->at(session_id) == {"a", "b"} (byte order, no repeats); no entry: none
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

// The part of a stored task record the participants are read from.
struct Assignment {
  std::string id;
  std::string project;
  std::string owner;
  std::optional<std::string> parent;
  std::optional<std::string> report_to;
};

using Participants = std::map<std::string, std::vector<std::string>, std::less<>>;

// The participants of each given conversation into which some task reports.
// Fails on a store or record error, on a task of another project or without
// id or owner ("invalid participant assignment"), and on two tasks with one
// id ("duplicate participant assignment"); nothing partial is answered.
[[nodiscard]] std::expected<Participants, OrchError> conversation_participants(
    store::Store& store, std::string_view project_id, const std::set<std::string, std::less<>>& conversations);

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::Assignment> {
  using T = qiv::orchestrate::Assignment;
  static constexpr std::string_view name = "Assignment";
  static constexpr auto fields = std::tuple{required("id", &T::id), required("project", &T::project),
                                            required("owner", &T::owner), optional("parent", &T::parent, omit_none),
                                            optional("report_to", &T::report_to, omit_none)};
};
