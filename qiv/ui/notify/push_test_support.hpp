// A loopback HTTPS service standing for a fixed public host (a push service,
// the relay on port 443): a test CA's certificate for that name in front of
// a plain fake server, and a client that trusts the CA, finds the host at
// 127.0.0.1 and admits that one loopback address, and maps the host's port
// 443 to the loopback port.
//
//   PushServiceFake push("fcm.googleapis.com");
//   push.answer(201);
//   sender.client = push.client(push_service_client());
//   ... push.requests()
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/connect/secrets/backend.hpp"
#include "qiv/model/http/http_client.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/https_test_server.hpp"
#include "qiv/tools/web/client.hpp"

namespace qiv::ui::testing {

// A credential store in memory; `refuse` makes every call fail,
// `refuse_remove` only removals.
class TableSecrets final : public connect::SecretBackend {
 public:
  bool refuse = false;
  bool refuse_remove = false;
  std::map<std::string, std::string, std::less<>> items;
  [[nodiscard]] std::expected<std::optional<std::string>, connect::ConnectError> get(std::string_view name) override {
    if (refuse) return std::unexpected(gone());
    const auto it = items.find(name);
    return it == items.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  [[nodiscard]] std::expected<void, connect::ConnectError> put(std::string_view name, std::string_view value) override {
    if (refuse) return std::unexpected(gone());
    items[std::string(name)] = value;
    return {};
  }
  [[nodiscard]] std::expected<void, connect::ConnectError> remove(std::string_view name) override {
    if (refuse || refuse_remove) return std::unexpected(gone());
    if (const auto it = items.find(name); it != items.end()) items.erase(it);
    return {};
  }
  std::string where() override { return "a table"; }

 private:
  static connect::ConnectError gone() { return connect::ConnectError{connect::ConnectErrorKind::Secrets, "bus gone"}; }
};

// A guard that finds `host` at 127.0.0.1 (any other name is unknown) and
// admits that address at port 443, where a connect-to mapping sends it on,
// beside every public one.
void admit_loopback_as(tools::web::PublicHttpsClient& client, std::string host);

class PushServiceFake {
 public:
  explicit PushServiceFake(std::string host);
  // Every POST (to /fcm/send/abc, def, ghi and the paths given to serve) is answered with this status and body from now on.
  void answer(unsigned status, std::string body = {});
  // Answers POSTs to one more path the same way.
  void serve(std::string path);
  // The client with the CA, the host's address and its mapping added.
  tools::web::PublicHttpsClient client(tools::web::PublicHttpsClient base) const;
  std::vector<qiv::testing::RecordedRequest> requests() const { return upstream_.requests(); }
  const std::string& host() const { return host_; }

 private:
  std::string host_;
  qiv::testing::FakeHttpServer upstream_;
  qiv::testing::HttpsTestServer front_;
  struct Reply {
    std::mutex mutex;
    unsigned status = 201;
    std::string body;
  };
  std::shared_ptr<Reply> reply_ = std::make_shared<Reply>();
};

}  // namespace qiv::ui::testing
