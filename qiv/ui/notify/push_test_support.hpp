// A loopback HTTPS service standing for a fixed public host (a push service,
// the relay on port 443): a test CA's certificate for that name in front of
// a plain fake server, and client settings that trust the CA and map the
// host's port 443 to the loopback port.
//
//   PushServiceFake push("fcm.googleapis.com");
//   push.answer(201);
//   sender.client = push.client(push_service_client());
//   ... push.requests()
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/model/http/http_client.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/https_test_server.hpp"

namespace qiv::ui::testing {

class PushServiceFake {
 public:
  explicit PushServiceFake(std::string host);
  // Every POST (to /fcm/send/abc, def, ghi and the paths given to serve) is answered with this status and body from now on.
  void answer(unsigned status, std::string body = {});
  // Answers POSTs to one more path the same way.
  void serve(std::string path);
  // The settings with the CA and the host's mapping added.
  model::http::Options client(model::http::Options base) const;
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
