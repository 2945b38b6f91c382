/*
 * Lets the links registry talk to other runtimes through the client library. The factory wraps a
 * client for one url and token, and calls, puts and event subscriptions pass to it with the
 * caller's stop token. Successes are moved out as they are, while failures become a
 * RuntimeClientError whose kind sorts them by what they say about the link. The one failure not
 * passed on as an error is a put to a route the other runtime lacks, which comes back as an empty
 * success.
 */
#include "qiv/ui/places/links/runtime_links.hpp"

#include <memory>
#include <utility>

#include "qiv/client/runtime_client.hpp"

namespace qiv::ui {

namespace {

using client::ClientErrorKind;
using interact::LinkFailureKind;

// The other runtime's answer for a method it does not know begins so: it
// runs an older version.
constexpr std::string_view kUnknownMethod = "unknown method `";

// A stopped call counts as not answering, just like an unreachable runtime. For an Answer the
// message text decides: one starting "unknown method `copy_state" gives older_version, any other
// gives other, so the prefix must keep matching what runtimes send.
LinkFailureKind link_failure_kind(const client::ClientError& error) {
  switch (error.kind) {
    case ClientErrorKind::Unreachable:
    case ClientErrorKind::Cancelled:
    case ClientErrorKind::Status:
    case ClientErrorKind::StreamClosed:
      return LinkFailureKind::not_answering;
    case ClientErrorKind::TokenRefused:
      return LinkFailureKind::signed_out;
    case ClientErrorKind::Answer:
      return error.message.starts_with(kUnknownMethod) ? LinkFailureKind::older_version : LinkFailureKind::other;
    // With no default label, a compiler that checks switches over enums can point out a newly
    // added kind; until it is handled, it falls through to other.
    case ClientErrorKind::Unreadable:
      break;
  }
  return LinkFailureKind::other;
}

// Moves the message and causes out of the caller's error, which must not be read for them
// afterwards.
interact::RuntimeClientError link_error(client::ClientError& error) {
  const LinkFailureKind kind = link_failure_kind(error);  // before the message moves out
  interact::RuntimeClientError out(kind, std::move(error.message));
  out.causes = std::move(error.causes);
  return out;
}

// Owns the client's stream by value, so it lives as long as the pointer that subscribe hands out.
class LinkedEvents final : public interact::RuntimeEventStream {
 public:
  explicit LinkedEvents(client::RuntimeEvents events) : events_(std::move(events)) {}
  std::optional<Json> next(std::stop_token stop) override { return events_.next(std::move(stop)); }

 private:
  client::RuntimeEvents events_;
};

class LinkedRuntime final : public interact::RuntimeClient {
 public:
  LinkedRuntime(const std::string& url, const std::string& token) : client_(url, token) {}

  std::expected<Json, interact::RuntimeClientError> call(std::string_view method, const Json& params,
                                                         std::stop_token stop) override {
    auto answer = client_.call(method, params, std::move(stop));
    if (answer) return std::move(*answer);
    return std::unexpected(link_error(answer.error()));
  }

  std::expected<std::optional<Json>, interact::RuntimeClientError> put(std::string_view target, std::string_view body,
                                                                       std::stop_token stop) override {
    auto answer = client_.put(target, body, std::move(stop));
    if (answer) return std::optional<Json>(std::move(*answer));
    // An older runtime has no route there: its 404, or the 405 it gives
    // every other PUT.
    const auto status = client::answered_status(answer.error());
    // The status is read before link_error, which empties the error it is given.
    if (status == 404 || status == 405) return std::optional<Json>();
    return std::unexpected(link_error(answer.error()));
  }

  std::expected<std::unique_ptr<interact::RuntimeEventStream>, interact::RuntimeClientError> subscribe(
      std::stop_token stop) override {
    auto events = client_.events(std::move(stop), client::EventOptions{.alive = true});
    if (!events) return std::unexpected(link_error(events.error()));
    return std::make_unique<LinkedEvents>(std::move(*events));
  }

 private:
  const client::RuntimeClient client_;
};

}  // namespace

interact::RuntimeClientFactory runtime_client_factory() {
  return [](const std::string& url, const std::string& token) -> std::shared_ptr<interact::RuntimeClient> {
    return std::make_shared<LinkedRuntime>(url, token);
  };
}

}  // namespace qiv::ui
