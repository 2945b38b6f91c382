// Agents of projects here that were moved to another computer (a place):
// the record kept of each, what is done to it, and the small reads beside it.
//
// A `placed_agent` record has the id "<project>:<agent>" and the project as
// its scope. Its object form is {project, place, session, record, folder,
// own_folder}; `folder` may be missing or null, `own_folder` missing (false);
// the array form holds four to six of those values in order.
//
// Every write, update and delete of these records takes one process-wide
// lock, so a refresh that re-reads and writes one cannot bring back a record
// a move or an end removed meanwhile, nor write over one moved elsewhere.
// Reads take no lock.
//
//   if (auto placed = placed_get(store, "p-1", "Writer")) ...
//   auto kept = placed_update(store, *placed, fresh_record, std::nullopt);  // none: moved or gone
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/store/store.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::ui {

inline constexpr std::string_view kPlacedKind = "placed_agent";
// The log target of the placed agents' warnings.
inline constexpr std::string_view kPlacedLogTarget = "qiv_ui::host::placed";

struct Placed {
  std::string project;
  std::string place;
  std::string session;
  orchestrate::AgentRecord record;  // as the place last reported it
  std::optional<std::string> folder;
  bool own_folder = false;
};

// The folder an agent works in on its place, and whether it is its own.
using PlacedFolder = std::pair<std::string, bool>;

// The store id of a placed agent: "<project>:<agent>".
std::string placed_id(std::string_view project, std::string_view agent);

// None for no record, one that does not read, or a failed read.
std::optional<Placed> placed_get(store::Store& store, std::string_view project, std::string_view agent);

// Writes the record whole under the records lock, replacing any earlier one.
[[nodiscard]] std::expected<void, UiError> placed_put(store::Store& store, const Placed& placed);

// Under the records lock: re-reads the stored record of `seen`'s project and
// agent; none, nothing written, when it is gone or names another place or
// session; else replaces its `record` and its folder pair where given and
// writes it. The store's error when the write fails.
[[nodiscard]] std::expected<std::optional<Placed>, UiError> placed_update(
    store::Store& store, const Placed& seen, std::optional<orchestrate::AgentRecord> record,
    std::optional<PlacedFolder> folder);

// Under the records lock; deleting a record that is not there succeeds.
[[nodiscard]] std::expected<void, UiError> placed_delete(store::Store& store, std::string_view project,
                                                         std::string_view agent);

// Every record that reads, in the store's listing order; empty when the
// listing fails.
std::vector<Placed> placed_list(store::Store& store);
std::vector<Placed> placed_from_values(const std::vector<Json>& values);

// Whether the spec's model names an agent program: "agent:" and a
// non-empty name, then optionally ":" and more.
bool record_names_agent(const orchestrate::AgentRecord& record);

// Sorts rows by `updated_ms`, largest first, stable; a value that is not a
// non-negative whole number, or none, counts as 0.
void order_by_updated_ms(std::vector<Json>& rows);

// A place's answer to a folder change: "unknown variant" (its runtime does
// not know the operation) becomes "Update QIV on <place> to change its
// folders"; any other error as it is.
std::string folder_change_refusal(std::string_view place, std::string error);

// Runs as placed_update begins, before it takes the lock: where another
// change lands between a caller's read and its update (tests only).
void set_placed_update_hook(std::function<void()> hook);

}  // namespace qiv::ui

template <>
struct qiv::rec::Form<qiv::ui::Placed> {
  using T = qiv::ui::Placed;
  static constexpr std::string_view name = "Placed";
  static constexpr auto fields = Table{required("project", &T::project),
                                       required("place", &T::place),
                                       required("session", &T::session),
                                       required("record", &T::record),
                                       defaulted("folder", &T::folder, always),
                                       defaulted("own_folder", &T::own_folder, always)};
};
