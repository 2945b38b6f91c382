// A loopback HTTP/1.1 server for tests of code that calls HTTP services, and
// helpers for the ways a connection can fail.
//
//   qiv::testing::FakeHttpServer server;
//   server.on("POST", "/v1/chat", [](const RecordedRequest& r) {
//     return Reply::whole(200, R"({"ok":true})", {{"Content-Type", "application/json"}});
//   });
//   call(server.url("/v1/chat"));
//   EXPECT_EQ(server.requests().at(0).body, ...);
//
// A streamed reply is fed by the test while the client reads it:
//
//   auto feed = std::make_shared<StreamFeed>();
//   server.on("GET", "/events", [feed](auto&) { return Reply::streamed(feed); });
//   feed->send(sse_data("one"));   // written as soon as the client is connected
//   ...                            // the stream stays stalled until the next call
//   feed->finish();                // or feed->cut() to drop the connection mid-body
//
// The server listens on 127.0.0.1 on a port the system picks and serves every
// connection on one thread of its own. Handlers run on that thread: they must
// return at once (hold a stream open with a feed, never by blocking). A
// request no handler matches gets 404. Destroying the server closes every
// connection and joins its thread; feeds outlive it harmlessly.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qiv::testing {

struct HttpField {
  std::string name;
  std::string value;
};

// A request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: the path and any query
  std::vector<HttpField> headers;
  std::string body;

  // The target without its query.
  std::string path() const;
  // The first value of the named header (names compare without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

// The test's end of a streamed reply body. Calls are queued in order and
// carried out as the connection allows; calls made before the reply starts
// (in the handler, for instance) are carried out as soon as it does. One feed
// serves one reply.
class StreamFeed {
 public:
  // Writes the bytes as one chunk of the body (empty bytes are skipped: an
  // empty chunk would end the body).
  void send(std::string bytes);
  // Ends the body properly.
  void finish();
  // Closes the connection without ending the body.
  void cut();

 private:
  friend struct StreamFeedAccess;  // the server's side, in the .cpp
  struct Finish {};
  struct Cut {};
  using Step = std::variant<std::string, Finish, Cut>;

  void push(Step step);
  std::optional<Step> pop();
  void attach(std::function<void()> wake);
  void detach();

  std::mutex mutex_;
  std::deque<Step> steps_;
  std::function<void()> wake_;  // set while a connection is writing this feed
};

struct Reply {
  unsigned status = 200;
  std::vector<HttpField> headers;
  std::string body;                   // for a whole reply (Content-Length is set)
  std::shared_ptr<StreamFeed> feed;   // when set, the body comes from it, chunked

  static Reply whole(unsigned status, std::string body, std::vector<HttpField> headers = {});
  static Reply streamed(std::shared_ptr<StreamFeed> feed, unsigned status = 200,
                        std::vector<HttpField> headers = {});
};

class FakeHttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by the target.
  std::string url(std::string_view target = "/") const;

  // Answers requests with this method and path (the target without its
  // query). A later registration for the same pair replaces the earlier one.
  void on(std::string method, std::string path, Handler handler);

  // Every complete request received so far, in order of arrival. A request is
  // recorded before its handler runs.
  std::vector<RecordedRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port where nothing listens, so a connection to it is refused at
// once. The port stays bound (never listening) while the object lives, so no
// other socket can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view target = "/") const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback listener that never accepts: a connection attempt to it gets no
// answer and waits until the client gives up. It listens with a backlog of 0
// and fills its accept queue with a connection of its own; Linux then drops
// every further SYN, so the connecting side keeps retransmitting.
class NonAcceptingListener {
 public:
  NonAcceptingListener();
  ~NonAcceptingListener();
  NonAcceptingListener(const NonAcceptingListener&) = delete;
  NonAcceptingListener& operator=(const NonAcceptingListener&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view target = "/") const;

 private:
  void fill_queue();

  int listener_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

// One server-sent event: each line of `data` as a "data: " line, then a blank
// line. With an event name, an "event: " line comes first.
std::string sse_data(std::string_view data);
std::string sse_event(std::string_view event, std::string_view data);

}  // namespace qiv::testing
