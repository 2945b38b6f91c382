// One page of a conversation's stored transcript: the stored turns below a
// bound, with what their entries are made from (the conversation's posts,
// the project's artifacts, its work context).
//
//   auto page = conversation_page(store, "3f2a", std::nullopt, 30);  // the
//   last 30 turns Json entries = QIV_TRY(build_entries(*page));
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/artifact.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/store.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::ui {

struct TranscriptPage {
  SessionRecord session;
  std::vector<Json> turns;                                 // oldest first
  std::vector<store::StoredEvent> posts;                   // the conversation's posts, oldest first
  std::map<std::string, Artifact, std::less<>> artifacts;  // the project's, by id
  std::string work_context;                                // the project the conversation works in
  std::optional<std::uint32_t> last_turn;                  // none without turns
};

// Turns a page into its transcript entries (a JSON array), or fails.
using TranscriptEntries = std::function<std::expected<Json, UiError>(const TranscriptPage&)>;

// The conversation whose id begins with `reference` (exactly one, else "no
// session `<reference>`"): its last `limit` turns below `before` (below its
// turn count when `before` is none or larger). Artifacts that cannot be
// read leave the page without them; other store errors fail it.
[[nodiscard]] std::expected<TranscriptPage, UiError> conversation_page(store::Store& store,
                                                                       std::string_view reference,
                                                                       std::optional<std::uint32_t> before,
                                                                       std::uint64_t limit);

}  // namespace qiv::ui
