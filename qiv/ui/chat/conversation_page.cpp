#include "qiv/ui/chat/conversation_page.hpp"

#include <algorithm>

#include "qiv/runtime/session/session.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/session_txns.hpp"

namespace qiv::ui {

std::expected<TranscriptPage, UiError> conversation_page(store::Store& store, std::string_view reference,
                                                         std::optional<std::uint32_t> before, std::uint64_t limit) {
  auto found = store::store_session_find_prefix(store, reference);
  if (!found) return std::unexpected(ui_error_message(std::move(found).error()));
  if (!*found) return std::unexpected(ui_not_found("no session `" + std::string(reference) + "`"));
  auto session = SessionRecord::from_json(**found);
  if (!session) return std::unexpected(ui_error(std::move(session).error()));

  TranscriptPage page;
  page.session = std::move(*session);
  const SessionRecord& record = page.session;
  if (auto artifacts = store::store_artifact_list(store, record.project)) {
    for (auto& artifact : *artifacts) {
      std::string id = artifact.id;
      page.artifacts.emplace(std::move(id), std::move(artifact));
    }
  }
  auto posts = store::store_events_after(store, store::session_posts_stream(record.id), 0, -1);
  if (!posts) return std::unexpected(ui_error_message(std::move(posts).error()));
  page.posts = std::move(*posts);
  auto context = runtime::session::session_work_context(store, record);
  if (!context) return std::unexpected(ui_error(context.error()));
  page.work_context = std::move(*context);

  const std::uint32_t bound = before && *before <= record.turn_count ? *before : record.turn_count;
  auto turns = store::store_session_turns_before(store, record.id, bound, limit);
  if (!turns) return std::unexpected(ui_error_message(std::move(turns).error()));
  page.turns = std::move(*turns);
  if (record.turn_count > 0) page.last_turn = record.turn_count - 1;
  return page;
}

}  // namespace qiv::ui
