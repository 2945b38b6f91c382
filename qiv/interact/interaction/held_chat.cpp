/*
 * Reads the stored records of chats held by another runtime and passes calls on to the link named
 * by a chat's `place`. Listing and single lookup both turn stored JSON into `HeldChat` and treat
 * store failures as nothing found. Forwarding runs the same link check that callers can make on
 * their own, so both give the same refusal for the same status.
 */
#include "qiv/interact/interaction/held_chat.hpp"

#include <algorithm>

#include "qiv/interact/interaction/link_wording.hpp"
#include "qiv/store/records.hpp"

namespace qiv::interact {

std::vector<HeldChat> held_chat_records_read(const std::vector<Json>& records) {
  std::vector<HeldChat> out;
  for (const Json& record : records) {
    // A record that does not read is skipped, so one bad entry does not hide the rest.
    if (auto chat = rec::read<HeldChat>(record)) out.push_back(std::move(*chat));
  }
  return out;
}

std::vector<HeldChat> held_chats_list(store::Store& store, std::optional<std::string_view> scope) {
  auto records = store::store_record_list(store, kHeldChatKind, scope);
  if (!records) return {};
  auto chats = held_chat_records_read(*records);
  // Two chats without a time compare as equal, as a strict weak ordering requires, and the stable
  // sort then keeps their store order.
  std::stable_sort(chats.begin(), chats.end(), [](const HeldChat& a, const HeldChat& b) {
    if (!a.updated_at || !b.updated_at) return a.updated_at.has_value() && !b.updated_at.has_value();
    return a.updated_at->unix_nanos() > b.updated_at->unix_nanos();
  });
  return chats;
}

namespace {

// The check's refusal under the kind of link failure it stands for.
std::optional<RuntimeClientError> held_link_refusal(const Links& links, const HeldChat& held) {
  // The default treats any status not named here as not answering, so a newly added one is refused
  // until it gets its own case.
  switch (links.status(held.place)) {
    case kLinkAnswering:
      return std::nullopt;
    case kLinkSignedOut:
      return RuntimeClientError(LinkFailureKind::signed_out, held_place_signed_out(held.place));
    case kLinkOlderVersion:
      return RuntimeClientError(LinkFailureKind::older_version, cannot_hold_chats(held.place));
    case kNoLink:
      return RuntimeClientError(LinkFailureKind::other, not_set_up_here(held.place));
    default:
      return RuntimeClientError(LinkFailureKind::not_answering, not_answering(held.place));
  }
}

}  // namespace

std::optional<RuntimeClientError> held_chat_link_check(const Links& links, const HeldChat& held) {
  return held_link_refusal(links, held);
}

std::expected<Json, RuntimeClientError> held_chat_forward_call(const Links& links, const HeldChat& held,
                                                              std::string_view method, Json params,
                                                              std::stop_token stop) {
  if (auto refused = held_link_refusal(links, held)) return std::unexpected(std::move(*refused));
  if (!held.spec.empty()) {
    // Null params become an object so the model can be added: with spec "m", null turns into
    // {"model":"m"}. Params that name a model, or are an array, go through unchanged.
    if (params.is_null()) params = Json::object();
    if (params.is_object() && !params.contains("model")) params["model"] = held.spec;
  }
  return links.forward_call(held.place, method, params, std::move(stop));
}

std::optional<HeldChat> store_get_held_chat(store::Store& store, std::string_view session) {
  if (session.empty()) return std::nullopt;
  auto record = store::store_record_get(store, kHeldChatKind, session);
  // Two layers are tested: the outer one is a failed lookup, the inner one a record that does not
  // exist.
  if (!record || !*record) return std::nullopt;
  auto chat = rec::read<HeldChat>(**record);
  if (!chat) return std::nullopt;
  return std::move(*chat);
}

}  // namespace qiv::interact
