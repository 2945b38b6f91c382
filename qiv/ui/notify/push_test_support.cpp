/*
 * Plays a push service for tests: a TLS front under the host's name passes requests to a plain
 * upstream server, whose handlers all answer from one shared reply. A client reaches that front
 * only with the changes made here taken together: the CA file, the connect-to mapping, and a
 * resolver and policy that admit 127.0.0.1.
 */
#include "qiv/ui/notify/push_test_support.hpp"

#include "qiv/tools/web/web_test_support.hpp"

namespace qiv::ui::testing {

// host_ and upstream_ are declared before front_, so both are ready when front_ asks for the name
// and the port.
PushServiceFake::PushServiceFake(std::string host)
    : host_(std::move(host)),
      front_(qiv::testing::HttpsTestServer::Options{.names = {host_}, .upstream = upstream_.port()}) {
  // The handler holds the shared reply, not this, and locks it so that a status is never sent with
  // another answer's body.
  const auto handler = [reply = reply_](const qiv::testing::RecordedRequest&) {
    std::lock_guard lock(reply->mutex);
    return qiv::testing::Reply::whole(reply->status, reply->body, {{"Content-Type", "application/json"}});
  };
  for (const char* path : {"/fcm/send/abc", "/fcm/send/def", "/fcm/send/ghi"}) upstream_.on("POST", path, handler);
}

void PushServiceFake::answer(unsigned status, std::string body) {
  std::lock_guard lock(reply_->mutex);
  reply_->status = status;
  reply_->body = std::move(body);
}

void admit_loopback_as(tools::web::PublicHttpsClient& client, std::string host) {
  namespace web = tools::web;
  client.guard.resolver = [host = std::move(host)](const std::string& name, web::Deadline,
                                                   std::stop_token) -> std::expected<std::vector<web::IpAddress>, std::string> {
    if (name != host) return std::unexpected(std::string("Name or service not known"));
    return std::vector<web::IpAddress>{*web::IpAddress::parse("127.0.0.1")};
  };
  client.guard.refuses = web::testing::fixture_policy({443});
}

tools::web::PublicHttpsClient PushServiceFake::client(tools::web::PublicHttpsClient base) const {
  base.options.ca_file = front_.ca_file().string();
  base.options.connect_to.push_back(host_ + ":443:127.0.0.1:" + std::to_string(front_.port()));
  admit_loopback_as(base, host_);
  return base;
}

void PushServiceFake::serve(std::string path) {
  upstream_.on("POST", std::move(path), [reply = reply_](const qiv::testing::RecordedRequest&) {
    std::lock_guard lock(reply->mutex);
    return qiv::testing::Reply::whole(reply->status, reply->body, {{"Content-Type", "application/json"}});
  });
}

}  // namespace qiv::ui::testing
