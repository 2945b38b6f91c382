// Reading back what a turn gathered: a stored call by the locator a model
// cites ("inv:1a2b3c4d", a bare id, or a prefix of one), and the view of its
// stored output that get_evidence shows.
//
//   auto inv = QIV_TRY(invocation_lookup_by_locator(store, project, "inv:1a2b3c4d"));
//   if (inv) reply = evidence_view_render(inv->output, {.path = "rows", .match = "error", .limit = 40});
//
// A locator loses every leading "inv:"; the call whose id is the rest wins,
// else the oldest call of the project whose id begins with it. An empty rest
// finds nothing. The prefix reaches the database as a bound parameter,
// compared with substr(), so no character in it has a meaning to SQL.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/store/error.hpp"
#include "qiv/store/store.hpp"

namespace qiv::runtime::harness {

[[nodiscard]] std::expected<std::optional<Invocation>, store::StoreError> invocation_lookup_by_locator(store::Store& store,
                                                                                         std::string_view project,
                                                                                         std::string_view locator);

struct EvidenceView {
  std::optional<std::string> path;   // dotted: member names, or list positions from 0
  std::optional<std::string> match;  // trimmed; letter case ignored; empty ignored
  std::optional<std::uint64_t> offset;
  std::uint64_t limit = 40;  // 0 counts as 1
};

// The text the model is shown of a stored output (never more than about
// 6,000 bytes): a list, or the lines of a text, as numbered items with a
// header ("12 items (showing 1-40; pass offset=40 for more):", "3 of 12
// items match `x`:"); with a match on an object, its matching members one
// per line; anything else as indented JSON, cut at 6,000 characters.
std::string evidence_view_render(const Json& output, const EvidenceView& view);

}  // namespace qiv::runtime::harness
