// What /compact does to a session: its carried conversation folded into
// gists (the newest turn kept whole, at most half the policy's gists), its
// working state pruned, both saved; and the counts it reports.
//
//   CompactReport r = QIV_TRY(session_compact(store, engine.session_mut()));
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "qiv/core/record.hpp"
#include "qiv/core/records/research_state.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/store/store.hpp"

namespace qiv::interact {

// Token estimates before and after, and what was taken out.
struct CompactReport {
  std::uint32_t conversation_before = 0;
  std::uint32_t conversation_after = 0;
  std::uint32_t state_before = 0;
  std::uint32_t state_after = 0;
  std::uint64_t turns_folded = 0;
  std::uint64_t gists_dropped = 0;
  std::uint64_t state_items_removed = 0;
};

// Removes later repeats (texts equal but for letter case and spacing) from
// every list, hypotheses that were rejected, and all but the newest `n`
// questions and next actions; answers how many items went.
std::uint64_t research_state_prune(ResearchState& state, std::size_t n);

// Compacts the session in place and saves it with its working state. A
// failure after the fold leaves the record folded in memory.
[[nodiscard]] std::expected<CompactReport, std::string> session_compact(store::Store& store, SessionRecord& record);

}  // namespace qiv::interact

template <>
struct qiv::rec::Form<qiv::interact::CompactReport> {
  using T = qiv::interact::CompactReport;
  static constexpr std::string_view name = "CompactReport";
  static constexpr auto fields = Table{required("conversation_before", &T::conversation_before),
                                       required("conversation_after", &T::conversation_after),
                                       required("state_before", &T::state_before),
                                       required("state_after", &T::state_after),
                                       required("turns_folded", &T::turns_folded),
                                       required("gists_dropped", &T::gists_dropped),
                                       required("state_items_removed", &T::state_items_removed)};
};
