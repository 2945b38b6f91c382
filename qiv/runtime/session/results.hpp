// Handing work results back into the conversation that set the work up:
// a result becomes a Post of the conversation, exactly once even when the
// delivery is repeated after a restart (the post's id is derived from its
// content and the store keeps a receipt under it).
//
//   auto published = QIV_TRY(session_result_publish(store, conversation_id,
//       ResultToDeliver{.from = "task", .title = "Build", .text = summary, .work = task_id, .ok = true}));
//
// Content to store as an artifact goes through Engine::keep_produced.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/records/post.hpp"
#include "qiv/core/records/runtime_error.hpp"
#include "qiv/store/session_txns.hpp"
#include "qiv/store/store.hpp"

namespace qiv::runtime::session {

struct ResultToDeliver {
  std::string from;
  std::string title;
  std::string text;
  std::optional<std::string> work;  // the work that posts it
  bool ok = true;
};

// "post-" and the BLAKE3 hex of the compact JSON array [conversation id,
// work or null, text, ok]: `from` and `title` do not enter.
std::string session_post_id(std::string_view conversation_id, const std::optional<std::string>& work,
                            std::string_view text, bool ok);

// Publishes the post into the conversation (store_session_post_publish
// with the conversation's project), its receipt named by session_post_id.
// A post appended now is left in `post` as stored (its `after` set). A
// conversation never stored fails with "io: the result's destination
// conversation is unavailable".
[[nodiscard]] std::expected<store::PublishedPost, RuntimeError> session_post_publish(store::Store& store,
                                                                                   std::string_view conversation_id,
                                                                                   Post& post);

// The result as a post of kind `result`, at the current time, published as
// above.
[[nodiscard]] std::expected<store::PublishedPost, RuntimeError> session_result_publish(
    store::Store& store, std::string_view conversation_id, const ResultToDeliver& result);

}  // namespace qiv::runtime::session
