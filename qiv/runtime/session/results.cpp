/*
 * Turns a finished result into a post and hands it to the store with a receipt id computed from
 * its content. Publishing a result fills in a post and goes through the general post path, which
 * loads the conversation to learn its project before it computes the receipt.
 */
#include "qiv/runtime/session/results.hpp"

#include "qiv/core/digest.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/store/conversations.hpp"

namespace qiv::runtime::session {

std::string session_post_id(std::string_view conversation_id, const std::optional<std::string>& work,
                            std::string_view text, bool ok) {
  // The array fixes the order of the parts, and null keeps absent work distinct from work that is
  // an empty string.
  Json array = Json::array({std::string(conversation_id), work ? Json(*work) : Json(nullptr), std::string(text), ok});
  return prefixed_digest("post-", array);
}

std::expected<store::PublishedPost, RuntimeError> session_post_publish(store::Store& store,
                                                                       std::string_view conversation_id, Post& post) {
  const auto stored = QIV_TRY(store::lift_store(store::store_session_get(store, conversation_id)));
  if (!stored) return std::unexpected(RuntimeError::io("the result's destination conversation is unavailable"));
  auto destination = SessionRecord::from_json(*stored);
  if (!destination) return std::unexpected(RuntimeError::from_json(destination.error()));
  const std::string receipt = session_post_id(conversation_id, post.work, post.text, post.ok);
  return store::store_session_post_publish(store, destination->project, conversation_id, post, receipt);
}

std::expected<store::PublishedPost, RuntimeError> session_result_publish(store::Store& store,
                                                                         std::string_view conversation_id,
                                                                         const ResultToDeliver& result) {
  Post post;
  post.from = result.from;
  post.title = result.title;
  post.text = result.text;
  post.ok = result.ok;
  // The time is not part of the receipt id, so a delivery repeated later still gets the same
  // receipt.
  post.at = Timestamp::now();
  post.work = result.work;
  return session_post_publish(store, conversation_id, post);
}

}  // namespace qiv::runtime::session
