// Back ends that keep a conversation on their own side (vendor sessions),
// and the one-shot client that uses such a back end for calls that keep
// nothing.
//
// A back end opens a vendor session and hands out its id; a later call naming
// the id continues that conversation, so only what is new is sent. Lanes hold
// one SessionBackend and keep its vendor session across turns; OneShotClient
// presents a plain ModelClient that opens a vendor session per ask and closes
// it as soon as the answer is in.
//
// The fifteen operations, in slot order (1 to 6 mean what the model-client
// operations of the same names mean):
//   1 streams_text  2 label  3 spec  4 accepts_pictures  5 context_window
//   6 keeps_conversation  7 account_key  8 account_revision
//   9 open  10 resume  11 open_streamed  12 resume_streamed  13 open_on_base
//   14 close_vendor_session  15 web_search
// Note the argument order of the opening operations: system, tools, then
// messages (ask takes system, messages, tools).
//
// Implementations are shared between lanes, one-shot clients and threads and
// must accept overlapping calls. Every waiting operation returns promptly
// once `stop` is requested.
//
//   auto client = std::make_shared<OneShotClient>(backend);
//   auto reply = client->ask(system, messages, tools, stop);  // open, close, reply
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/model/client.hpp"
#include "qiv/model/fingerprint.hpp"

namespace qiv::model {

// A new vendor session and the reply of its first call.
struct OpenedSession {
  std::string vendor;  // the vendor-session id issued by the back end
  ModelReply reply;
};

using OpenResult = std::expected<OpenedSession, ModelError>;

class SessionBackend {
 public:
  SessionBackend() = default;
  SessionBackend(const SessionBackend&) = delete;
  SessionBackend& operator=(const SessionBackend&) = delete;
  virtual ~SessionBackend() = default;

  // As ModelClient::enforces_permissions.
  virtual bool enforces_permissions() const { return true; }
  virtual bool streams_text() const = 0;
  virtual std::string label() const = 0;
  virtual std::string spec() const = 0;
  virtual bool accepts_pictures() const = 0;
  virtual std::optional<std::uint32_t> context_window() const = 0;
  virtual bool keeps_conversation() const = 0;
  // The account the back end is bound to, or its tool name when it is bound
  // to none.
  virtual std::string account_key() const = 0;
  // The bound account's revision; 0 when unbound.
  virtual std::uint64_t account_revision() const = 0;

  [[nodiscard]] virtual OpenResult open(std::string_view system, Tools tools, Messages messages, std::stop_token stop) const = 0;
  [[nodiscard]] virtual ReplyResult resume(std::string_view vendor, const LaneBase& base, const LaneDelta& delta,
                             std::stop_token stop) const = 0;
  [[nodiscard]] virtual OpenResult open_streamed(std::string_view system, Tools tools, Messages messages, const TextSink& sink,
                                   std::stop_token stop) const = 0;
  [[nodiscard]] virtual ReplyResult resume_streamed(std::string_view vendor, const LaneBase& base, const LaneDelta& delta,
                                      const TextSink& sink, std::stop_token stop) const = 0;
  // A new vendor session that starts from the base and is told the delta. An
  // empty sink means a plain, unstreamed call.
  [[nodiscard]] virtual OpenResult open_on_base(const LaneBase& base, const LaneDelta& delta, Messages messages,
                                  const TextSink& sink, std::stop_token stop) const = 0;
  // Drops what the back end keeps of the vendor session; best effort.
  virtual void close_vendor_session(std::string_view vendor, std::stop_token stop) const = 0;
  [[nodiscard]] virtual SearchResult web_search(std::string_view query, std::size_t max_results, std::stop_token stop) const = 0;
};

using SharedBackend = std::shared_ptr<const SessionBackend>;

// A model client over a session back end that keeps nothing: each ask opens
// a vendor session, closes it (waiting for the close, whatever its outcome)
// and then returns the reply; a failed open is returned as it is and nothing
// is closed. A caller that stops the ask after the open leaves the vendor
// session to the back end. Never makes images; bind gives none.
class OneShotClient final : public ModelClient {
 public:
  explicit OneShotClient(SharedBackend backend) : backend_(std::move(backend)) {}

  bool enforces_permissions() const override { return backend_->enforces_permissions(); }
  bool streams_text() const override { return backend_->streams_text(); }
  [[nodiscard]] ReplyResult ask(std::string_view system, Messages messages, Tools tools, std::stop_token stop) const override;
  [[nodiscard]] ReplyResult ask_streamed(std::string_view system, Messages messages, Tools tools, const TextSink& sink,
                           std::stop_token stop) const override;
  [[nodiscard]] SearchResult web_search(std::string_view query, std::size_t max_results, std::stop_token stop) const override {
    return backend_->web_search(query, max_results, std::move(stop));
  }
  bool accepts_pictures() const override { return backend_->accepts_pictures(); }
  std::optional<std::uint32_t> context_window() const override { return backend_->context_window(); }
  bool keeps_conversation() const override { return backend_->keeps_conversation(); }
  std::string label() const override { return backend_->label(); }
  std::string spec() const override { return backend_->spec(); }
  std::uint64_t account_revision() const override { return backend_->account_revision(); }

 private:
  [[nodiscard]] ReplyResult close_after(OpenResult opened, std::stop_token stop) const;

  SharedBackend backend_;
};

}  // namespace qiv::model
