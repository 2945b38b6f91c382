#include "qiv/ui/notify/native_relay.hpp"

#include <algorithm>

#include "qiv/core/records/uuid.hpp"
#include "qiv/core/text.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/notify/notice_bookkeeping.hpp"

namespace qiv::ui {

namespace http = model::http;

std::optional<bool> access_owner_live(const AccessFile& access, std::string_view owner, std::uint64_t now_ms) {
  auto state = access_file_read(access.path());
  if (!state) return std::nullopt;
  return std::ranges::any_of(state->client_tokens, [&](const TokenRecord& token) {
    return digest_equal(token.sha256, owner) && (!token.expires_ms || *token.expires_ms > now_ms);
  });
}

std::expected<void, std::string> native_push_unregister(Notifier& notifier, std::string_view owner,
                                                        std::string_view registration_id) {
  std::lock_guard lock(notifier.registration_lock());
  auto stored = store::store_record_get(notifier.store(), kRegistrationKind, registration_id);
  if (!stored) return std::unexpected(stored.error().message);
  if (!*stored) return {};
  auto registration = rec::read<Registration>(**stored);
  if (!registration) return std::unexpected(registration.error().message);
  if (registration->owner != owner) return std::unexpected("notification registration belongs to another device");
  if (auto deleted = store::store_record_delete(notifier.store(), kRegistrationKind, registration_id); !deleted) {
    return std::unexpected(deleted.error().message);
  }
  if (auto removed = capability_remove(notifier.secrets(), registration_id); !removed) return removed;
  notifier.forget_native_presence(registration_id);
  return {};
}

std::string relay_delivery_url(std::string_view origin, std::string_view registration_id) {
  return std::string(origin) + "/v1/mobile-push/deliveries/" + path_segment_encode(registration_id);
}

std::optional<Receipt> relay_delivery_send(const Notifier& notifier, const std::string& url,
                                           std::string_view capability, const std::string& body,
                                           std::stop_token stop) {
  const auto client = notifier.relay_client();
  http::Request request{.method = "POST",
                        .url = url,
                        .headers = {{"Authorization", "Bearer " + std::string(capability)},
                                    {"Content-Type", "application/json"}},
                        .body = body};
  auto answer = tools::web::public_https_open(client, request, std::move(stop));
  if (!answer || answer->status() < 200 || answer->status() > 299) return std::nullopt;
  std::string bytes;
  for (;;) {
    auto chunk = answer->next_chunk();
    if (!chunk) return std::nullopt;
    if (!*chunk) break;
    if (bytes.size() + (*chunk)->size() > kReceiptMaxBytes) return std::nullopt;
    bytes += **chunk;
  }
  auto receipt = receipt_from_slice(bytes);
  if (!receipt || !uuid_text(receipt->receipt_id)) return std::nullopt;
  return std::move(*receipt);
}

namespace {

std::uint64_t age_of(std::uint64_t now, std::uint64_t then) { return then > now ? 0 : now - then; }

template <typename T>
std::expected<std::vector<T>, std::string> read_all(store::Store& store, std::string_view kind) {
  auto listed = store::store_record_list(store, kind);
  if (!listed) return std::unexpected(listed.error().message);
  std::vector<T> out;
  out.reserve(listed->size());
  for (const Json& value : *listed) {
    auto record = rec::read<T>(value);
    if (!record) return std::unexpected(record.error().message);
    out.push_back(std::move(*record));
  }
  return out;
}

std::expected<void, std::string> put_delivery(store::Store& store, const Delivery& delivery) {
  if (auto put = store::store_record_put(store, kDeliveryKind, delivery.body.request_id, "", rec::write_value(delivery));
      !put) {
    return std::unexpected(put.error().message);
  }
  return {};
}

}  // namespace

std::expected<bool, std::string> native_push_pass(Notifier& notifier, const std::vector<AttentionItem>& items,
                                                  std::uint64_t wait_ms, std::stop_token stop) {
  const auto& relay = notifier.relay();
  const std::uint64_t now_s = notifier.clock().unix_ms() / 1000;
  const auto access = notifier.access();
  if (!relay || now_s >= relay->until || !access) return false;
  store::Store& store = notifier.store();
  const std::uint64_t now_ms = notifier.clock().unix_ms();
  bool more = false;

  std::vector<Notice> notices = notices_from_attention(items);
  auto completions = read_all<Completion>(store, kCompletionKind);
  if (!completions) return std::unexpected(std::move(completions).error());
  for (Completion& completion : *completions) {
    if (age_of(now_ms, completion.at_ms) > kNativeNoticeWindowMs) {
      if (auto deleted = store::store_record_delete(store, kCompletionKind, completion.id); !deleted) {
        return std::unexpected(deleted.error().message);
      }
      continue;
    }
    notices.push_back(Notice{.id = std::move(completion.id),
                             .chat = std::move(completion.chat),
                             .at_ms = completion.at_ms,
                             .kind = std::move(completion.kind)});
  }

  auto deliveries = read_all<Delivery>(store, kDeliveryKind);
  if (!deliveries) return std::unexpected(std::move(deliveries).error());
  for (const Delivery& delivery : *deliveries) {
    if (age_of(now_s, delivery.body.expiry) > kDeliveryKeepSeconds) {
      if (auto deleted = store::store_record_delete(store, kDeliveryKind, delivery.body.request_id); !deleted) {
        return std::unexpected(deleted.error().message);
      }
    }
  }

  auto registrations = read_all<Registration>(store, kRegistrationKind);
  if (!registrations) return std::unexpected(std::move(registrations).error());
  for (const Registration& registration : *registrations) {
    if (stop.stop_requested()) return more;
    const std::optional<bool> live = access_owner_live(*access, registration.owner, now_ms);
    // An access file that cannot be read decides nothing: the registration
    // stays, unserved, for a later pass.
    if (!live) continue;
    if (registration.route != relay->route || now_s >= registration.expires || !*live) {
      if (auto gone = native_push_unregister(notifier, registration.owner, registration.id); !gone) {
        return std::unexpected(std::move(gone).error());
      }
      continue;
    }
    const bool held = notifier.natively_held(registration.id, now_ms);
    for (const Notice& notice : notices) {
      if (notice.at_ms < registration.added_ms) continue;
      const std::uint64_t age = age_of(now_ms, notice.at_ms);
      if (age > kNativeNoticeWindowMs) continue;
      if (held || age < wait_ms) {
        more = true;
        continue;
      }
      const std::string id = push_digest({"delivery", registration.id, registration.owner, notice.id});
      auto stored = store::store_record_get(store, kDeliveryKind, id);
      if (!stored) return std::unexpected(stored.error().message);
      Delivery delivery;
      if (*stored) {
        auto read = rec::read<Delivery>(**stored);
        if (!read) return std::unexpected(read.error().message);
        delivery = std::move(*read);
      } else {
        delivery = Delivery{
            .registration = registration.id,
            .owner = registration.owner,
            .notice_id = notice.id,
            .chat_id = notice.chat,
            .body = DeliveryBody{.request_id = id,
                                 .attention_id = push_digest({"attention", id}),
                                 .collapse_id = push_digest({"collapse", registration.id, notice.chat.value_or(notice.id)}),
                                 .expiry = std::min({registration.expires, relay->until, now_s + 3'600}),
                                 .kind = notice.kind},
            .state = "retry",
            .attempts = 0,
            .next_attempt = 0};
      }
      if (delivery.state != "retry" || delivery.attempts >= kDeliveryAttempts || now_s >= delivery.body.expiry) continue;
      if (delivery.next_attempt > now_s) {
        more = true;
        continue;
      }
      // Counted before the send: a crash from here on leaves the send
      // counted and its outcome open, never a fourth attempt.
      delivery.state = "unknown";
      delivery.attempts = static_cast<std::uint8_t>(delivery.attempts + 1);
      if (auto put = put_delivery(store, delivery); !put) return std::unexpected(std::move(put).error());
      if (access_owner_live(*access, registration.owner, now_ms) != std::optional<bool>(true)) continue;
      auto current = store::store_record_get(store, kRegistrationKind, registration.id);
      if (!current) return std::unexpected(current.error().message);
      if (!*current) continue;
      if (auto still = rec::read<Registration>(**current); !still) return std::unexpected(still.error().message);
      auto capability = capability_read(notifier.secrets(), registration.id);
      if (!capability) return std::unexpected(std::move(capability).error());
      if (!*capability) continue;
      auto receipt = relay_delivery_send(notifier, relay_delivery_url(relay->origin, registration.id), **capability,
                                         rec::write_text(delivery.body), stop);
      if (receipt) {
        const std::string& state = receipt->state;
        if (state == "accepted" || state == "unknown" || state == "refused" || state == "sending") {
          delivery.state = state;
        } else if (state == "retry" && delivery.attempts < kDeliveryAttempts) {
          delivery.state = "retry";
          delivery.next_attempt = now_s + 60;
          more = true;
        }
      }
      if (auto put = put_delivery(store, delivery); !put) return std::unexpected(std::move(put).error());
    }
  }
  return more;
}

}  // namespace qiv::ui
