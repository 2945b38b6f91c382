/*
 * Drives the runtime client against loopback servers and checks what it sends, what it returns and
 * how it fails. For calls, a test registers a handler on a FakeHttpServer, runs the client, then
 * compares the answer and the recorded request; RawOnce stands in where exact bytes or a Unix
 * socket matter. For streams, EventServer serves a StreamFeed that the test fills while take pulls
 * parsed events from the client's queue, with LimitedStop bounding those waits. The last tests
 * call event_chunk_parse directly, with no server, to pin down the line rules and the length
 * limit.
 */
#include "qiv/client/runtime_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/client/limits.hpp"
#include "qiv/core/limited_stop.hpp"
#include "qiv/testing/expected.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::client {
namespace {

using namespace std::chrono_literals;
using qiv::testing::FailsWith;
using qiv::testing::FakeHttpServer;
using qiv::testing::HasValue;
using qiv::testing::RecordedRequest;
using qiv::testing::Reply;
using qiv::testing::StreamFeed;

// Takes one request on loopback and keeps its bytes exactly as they came
// (a parsing server drops a header value's trailing space), then answers
// {"ok":true}.
class RawOnce {
 public:
  RawOnce() {
    // The port is left at zero, so the kernel picks a free one at bind, and getsockname can learn
    // it only after that. Listening starts before the thread does, so a client may connect as soon
    // as the constructor returns.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    server_ = std::jthread([this] { serve(); });
  }
  // The same on a Unix socket file.
  explicit RawOnce(const std::string& socket_file) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // copy writes no terminator. Stopping one byte short keeps the last zero of the zeroed
    // address, so a path that is too long is cut rather than left unterminated.
    socket_file.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    server_ = std::jthread([this] { serve(); });
  }
  ~RawOnce() {
    // The thread polls and accepts on listener_, so it has to be finished before the descriptor is
    // closed. If no client ever connects, this join lasts until the 20 second poll gives up.
    server_.join();
    ::close(listener_);
  }
  // Meaningful only after the TCP constructor: with a socket file port_ stays 0.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Complete once the client's call has returned.
  const std::string& request() const { return request_; }

 private:
  // Collects bytes until the head and the announced body are both in. A timeout, an end of input
  // or a read error leaves the loop early, and the reply is still written to whatever was
  // received.
  void serve() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char buffer[4096];
    for (;;) {
      const auto head_end = request_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto at = request_.find("Content-Length: ");
        // The 16 skips the characters of "Content-Length: ". The match is case-sensitive, and a
        // request without that header counts as having no body.
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(request_.substr(at + 16));
        // With the head ending at 100 and a length of 31, reading goes on until 135 bytes are
        // held: the head, the 4 bytes of the blank line and the body.
        if (request_.size() >= head_end + 4 + length) break;
      }
      pollfd c{fd, POLLIN, 0};
      if (::poll(&c, 1, 20000) <= 0) break;
      const auto got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      request_.append(buffer, static_cast<std::size_t>(got));
    }
    // The announced length of 11 is the size of {"ok":true} and has to change along with that
    // text. Closing after it matches the Connection header, since one request is all this server
    // takes.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}";
    (void)!::write(fd, reply.data(), reply.size());
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Appended to by the server thread without a lock. The thread stops appending before it writes
  // the reply, and request() relies on that order.
  std::string request_;
  std::jthread server_;
};

// The body is sent as given, so a test can also pass text that is not an envelope, or not JSON at
// all.
Reply envelope(std::string body) { return Reply::whole(200, std::move(body), {{"Content-Type", "application/json"}}); }

// For plain addresses the base used for requests equals the stripped address. A Unix address keeps
// its own text for messages but gets an http base with a made-up host, because a socket path
// cannot serve as a URL host.
TEST(RuntimeClientAddress, TrailingSlashesGoAndUnixGetsThePlaceholder) {
  struct Case {
    std::string given;
    std::string address;
    bool placeholder;
  };
  // The prefix has to be exactly "unix:" in lower case with its colon, so "UNIX:" and a bare
  // "unix" are treated as ordinary addresses. Stripping has no lower bound: "///" becomes empty.
  const std::vector<Case> cases = {
      {"http://h:1//", "http://h:1", false},
      {"http://h:1", "http://h:1", false},
      {"///", "", false},
      {"unix:/run/qiv.sock", "unix:/run/qiv.sock", true},
      {"unix:", "unix:", true},
      {"UNIX:/run/qiv.sock", "UNIX:/run/qiv.sock", false},
      {"unix", "unix", false},
  };
  for (const auto& c : cases) {
    RuntimeClient client(c.given, "t");
    EXPECT_EQ(client.address(), c.address) << c.given;
    if (c.placeholder) {
      EXPECT_TRUE(client.base().starts_with("http://")) << c.given;
      EXPECT_TRUE(client.base().ends_with(".invalid")) << c.given;
    } else {
      EXPECT_EQ(client.base(), c.address) << c.given;
    }
  }
}

TEST(RuntimeClientCall, PostsTheWireFormToRpcUnderTheStrippedAddress) {
  FakeHttpServer server;
  server.on("POST", "/rpc", [](const RecordedRequest&) { return envelope(R"({"ok":true,"result":{"runtime":"r-1"}})"); });
  // Two trailing slashes go in, and the request must still arrive at /rpc with no extra slash in
  // its target.
  RuntimeClient client(server.url("//"), "");

  EXPECT_EQ(client.address(), server.url(""));
  auto answer = client.hello();
  ASSERT_THAT(answer, HasValue());
  EXPECT_EQ(*answer, Json({{"runtime", "r-1"}}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/rpc");
  // Compared as text, so the order of the keys and the empty params object are part of what is
  // checked.
  EXPECT_EQ(requests[0].body, R"({"method":"hello","params":{}})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");

  RuntimeClient with_token(server.url(), "sekrit");
  ASSERT_THAT(with_token.call("attention_open", Json{{"id", "q-1"}}), HasValue());
  // The server goes on recording across clients, so the second client's request is at index 1.
  EXPECT_EQ(server.requests().at(1).body, R"({"method":"attention_open","params":{"id":"q-1"}})");
  EXPECT_EQ(server.requests().at(1).header("Authorization"), "Bearer sekrit");
}

TEST(RuntimeClientCall, EmptyTokenStillSendsTheBearerHeader) {
  RawOnce server;
  ASSERT_THAT(RuntimeClient(server.url(), "").hello(), HasValue());
  // The space after Bearer sits right before the line end, which is why the raw bytes are searched
  // instead of a parsed header.
  EXPECT_THAT(server.request(), ::testing::HasSubstr("\r\nAuthorization: Bearer \r\n"));
}

TEST(RuntimeClientCall, AUnixAddressIsCarriedOverItsSocketFile) {
  qiv::testing::TempDir dir;
  const std::string socket_file = (dir / "serve.sock").string();
  RawOnce raw(socket_file);
  // The slash after the file name has to be stripped here too, or the client would look for a
  // different socket file.
  RuntimeClient client("unix:" + socket_file + "/", "tok");
  EXPECT_EQ(client.address(), "unix:" + socket_file);
  auto answer = client.hello();
  ASSERT_THAT(answer, HasValue());
  // The raw server's answer has ok but no result, and the client hands that back as a null value,
  // not as a failure.
  EXPECT_TRUE(answer->is_null());
  EXPECT_TRUE(raw.request().starts_with("POST /rpc HTTP/1.1\r\n")) << raw.request();
  // The Host header carries the placeholder host, not the socket path.
  EXPECT_NE(raw.request().find("\r\nHost: unix-socket.invalid\r\n"), std::string::npos) << raw.request();
  EXPECT_NE(raw.request().find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos) << raw.request();
}

TEST(RuntimeClientCall, StatusesOtherThan200FailWithoutReadingTheBody) {
  struct Case {
    unsigned status;
    std::string message;
    ClientErrorKind kind;
  };
  FakeHttpServer server;
  const std::string address = server.url("");
  const std::vector<Case> cases = {
      {204, "the QIV runtime at " + address + " answered HTTP 204", ClientErrorKind::Status},
      {302, "the QIV runtime at " + address + " answered HTTP 302", ClientErrorKind::Status},
      {401, "the QIV runtime at " + address + " refused the access token", ClientErrorKind::TokenRefused},
      {500, "the QIV runtime at " + address + " answered HTTP 500", ClientErrorKind::Status},
  };
  // A client that followed the redirect would find a successful answer here and return a value, so
  // the case would fail visibly.
  server.on("POST", "/elsewhere/rpc", [](const RecordedRequest&) { return envelope(R"({"ok":true})"); });
  std::vector<std::shared_ptr<StreamFeed>> feeds;
  for (const auto& c : cases) {
    // The body starts and never ends: a client that read it would wait for
    // the deadline instead of answering.
    auto feed = std::make_shared<StreamFeed>();
    feeds.push_back(feed);
    const unsigned status = c.status;
    server.on("POST", "/rpc", [feed, status](const RecordedRequest&) {
      // A 204 has no body by the rules of HTTP, so this one is sent whole instead of streamed.
      if (status == 204) return Reply::whole(204, "");
      feed->send(R"({"ok":false,"error":"the server's own words")");
      std::vector<qiv::testing::HttpField> headers;
      if (status == 302) headers.push_back({"Location", "/elsewhere/rpc"});
      return Reply::streamed(feed, status, headers);
    });
    // Bounds the damage if the client does wait for the body: the call is then stopped after 20
    // seconds and fails with another kind than the one expected.
    LimitedStop deadline({}, 20s);
    auto answer = RuntimeClient(server.url("/"), "t").call("ping", Json::object(), deadline.token());
    ASSERT_THAT(answer, FailsWith(c.kind)) << c.status;
    EXPECT_EQ(answer.error().message, c.message);
    // Only the Status kind carries the number. A 401 has its own kind, so answered_status must
    // give nothing for it.
    const std::optional<std::uint16_t> carried =
        c.kind == ClientErrorKind::Status ? std::optional<std::uint16_t>(c.status) : std::nullopt;
    EXPECT_EQ(answered_status(answer.error()), carried) << c.status;
  }
  for (const auto& request : server.requests()) EXPECT_EQ(request.path(), "/rpc");  // the 302 was not followed
  // The streamed bodies are ended only once all the cases have been judged, so no answer can be
  // owed to a body that finished.
  for (const auto& feed : feeds) feed->finish();
}

TEST(RuntimeClientCall, EnvelopeDecidesBetweenResultAndFailure) {
  struct Case {
    std::string body;
    std::optional<Json> result;  // else the failure's text
    std::string failure;
  };
  // Success needs ok to be the boolean true: "true" and 1 both fail, even with a result beside
  // them. The server's error is passed on only when it is a string, so 5 falls back to the fixed
  // text. Whitespace after the value is accepted.
  const std::vector<Case> cases = {
      {R"({"ok":true})", Json(), ""},
      {R"({"ok":true,"result":0})", Json(0), ""},
      {R"({"result":1,"ok":true} )" "\n", Json(1), ""},
      {R"({"ok":"true","result":1})", std::nullopt, "the call failed"},
      {R"({"ok":1,"result":1})", std::nullopt, "the call failed"},
      {R"({"ok":false})", std::nullopt, "the call failed"},
      {R"({"result":1})", std::nullopt, "the call failed"},
      {"null", std::nullopt, "the call failed"},
      {R"([{"ok":true}])", std::nullopt, "the call failed"},
      {R"({"ok":false,"error":"no chat has that id"})", std::nullopt, "no chat has that id"},
      {R"({"ok":false,"error":5})", std::nullopt, "the call failed"},
  };
  FakeHttpServer server;
  for (const auto& c : cases) {
    // Registering the same route again replaces the answer for the next case. The handler keeps
    // its own copy of the body.
    server.on("POST", "/rpc", [body = c.body](const RecordedRequest&) { return envelope(body); });
    auto answer = RuntimeClient(server.url(""), "t").call("m", Json::object());
    if (c.result) {
      ASSERT_THAT(answer, HasValue()) << c.body;
      EXPECT_EQ(*answer, *c.result) << c.body;
    } else {
      ASSERT_THAT(answer, FailsWith(ClientErrorKind::Answer)) << c.body;
      EXPECT_EQ(answer.error().message, c.failure) << c.body;
    }
  }
}

TEST(RuntimeClientCall, BodyThatIsNotOneJsonValueFailsWithTheReadersText) {
  FakeHttpServer server;
  // Two values in a row, no value at all, and a value cut short. These are Unreadable, unlike an
  // envelope that parses and reports a failure, which is Answer.
  for (std::string body : {R"({"ok":true} {"ok":true})", "", "{\"ok\":tr"}) {
    server.on("POST", "/rpc", [body](const RecordedRequest&) { return envelope(body); });
    auto answer = RuntimeClient(server.url(""), "t").call("m", Json::object());
    ASSERT_THAT(answer, FailsWith(ClientErrorKind::Unreadable)) << body;
    EXPECT_THAT(answer.error().message, ::testing::HasSubstr(" at line ")) << body;
  }
}

TEST(RuntimeClientCall, BodyOverItsLimitFailsWithTheHttpClientsText) {
  FakeHttpServer server;
  server.on("POST", "/rpc", [](const RecordedRequest&) {
    // The text is valid JSON and 4 bytes over the limit, counting the brackets and quotes, so
    // nothing but its size can make it fail.
    return envelope("[\"" + std::string(kMaxCallBodyBytes, 'x') + "\"]");
  });
  auto answer = RuntimeClient(server.url(""), "t").call("m", Json::object());
  ASSERT_THAT(answer, FailsWith(ClientErrorKind::Unreadable));
  EXPECT_EQ(answer.error().message,
            "reply body is larger than the limit of " + std::to_string(kMaxCallBodyBytes) + " bytes");
}

TEST(RuntimeClientCall, RuntimeThatCannotBeReachedIsNamedByItsAddress) {
  qiv::testing::ClosedPort closed;
  struct Case {
    std::string given;
    std::string named;
  };
  // The message uses the stripped address: "//" leaves nothing between "at " and the colon. An
  // address that is no URL and a missing socket file count as unreachable as well.
  const std::vector<Case> cases = {
      {closed.url("/"), closed.url("")},
      {"//", ""},
      {"not an address", "not an address"},
      {"unix:/run/qiv-test-none.sock", "unix:/run/qiv-test-none.sock"},
  };
  for (const auto& c : cases) {
    RuntimeClient client(c.given, "t");
    auto answer = client.hello();
    ASSERT_THAT(answer, FailsWith(ClientErrorKind::Unreachable)) << c.given;
    EXPECT_THAT(answer.error().message, ::testing::StartsWith("cannot reach the QIV runtime at " + c.named + ": "))
        << c.given;
    auto events = client.events();
    ASSERT_THAT(events, FailsWith(ClientErrorKind::Unreachable)) << c.given;
    // Opening the stream must report the same text as a call, so the user sees one wording for one
    // cause.
    EXPECT_EQ(events.error().message, answer.error().message);
  }
}

// A server whose /events stream the test feeds.
struct EventServer {
  FakeHttpServer server;
  std::shared_ptr<StreamFeed> feed = std::make_shared<StreamFeed>();
  EventServer() {
    // The handler holds its own share of the feed, so the feed lives as long as the handler can be
    // called.
    server.on("GET", "/events", [feed = feed](const RecordedRequest&) {
      return Reply::streamed(feed, 200, {{"Content-Type", "text/event-stream"}});
    });
  }
  // Runs before the members are destroyed, so an open stream has ended by the time the server goes
  // away. Some tests finish the feed themselves first, so finish has to accept a second call.
  ~EventServer() { feed->finish(); }
  // Tests call events() on this temporary and keep the receiver after the client is gone, so the
  // receiver must not depend on the client object.
  RuntimeClient client() const { return RuntimeClient(server.url("/"), "tok"); }
};

// Gives up to count events, and fewer when the stream ends or time runs out. The 10 seconds cover
// the whole call, not each event.
std::vector<Json> take(RuntimeEvents& events, std::size_t count) {
  LimitedStop deadline({}, 10s);
  std::vector<Json> out;
  while (out.size() < count) {
    auto event = events.next(deadline.token());
    if (!event) break;
    out.push_back(std::move(*event));
  }
  return out;
}

// The queue has ended: next gives nothing well before the wait runs out.
bool events_ended(RuntimeEvents& events) {
  LimitedStop deadline({}, 10s);
  // next gives nothing both for an ended queue and for a stopped wait. The deadline not having
  // passed is what tells the two apart.
  return !events.next(deadline.token()) && !deadline.passed();
}

// The event the client makes up itself when a comment line arrives; no server sends it as data.
const Json kAlive{{"kind", "alive"}};

TEST(RuntimeClientEvents, DataBeforeTheFirstCommentComesFirstAndLaterCommentsSayAlive) {
  EventServer s;
  // Opening waits for the first comment, so these two events arrive before events() has returned
  // and have to be kept for the receiver.
  s.feed->send("data: 1\n\ndata: 2\n\n");
  s.feed->send(": ready\n\n");
  auto events = s.client().events();
  ASSERT_THAT(events, HasValue());
  EXPECT_EQ(take(*events, 2), (std::vector<Json>{1, 2}));
  {
    LimitedStop moment({}, 300ms);
    EXPECT_EQ(events->next(moment.token()), std::nullopt);  // no "alive" for the comment that opened it
  }

  s.feed->send(": ping\n\n");
  EXPECT_EQ(take(*events, 1), (std::vector<Json>{kAlive}));
  // Within one chunk the alive event comes ahead of the data, although the comment stands after it
  // in the text.
  s.feed->send("data: 3\n\n: ping\n\n");
  EXPECT_EQ(take(*events, 2), (std::vector<Json>{kAlive, 3}));
  // Three comments in one chunk give a single alive event. A surplus one would show up in the next
  // take, which expects the array first.
  s.feed->send(": a\n: b\n: c\n");
  EXPECT_EQ(take(*events, 1), (std::vector<Json>{kAlive}));
  // A line may be spread over several chunks; nothing is given out until its line end arrives.
  s.feed->send("data: [1,");
  s.feed->send("2,3]\n\n");
  EXPECT_EQ(take(*events, 1), (std::vector<Json>{Json::parse("[1,2,3]")}));
  s.feed->finish();
  EXPECT_EQ(take(*events, 1), std::vector<Json>{});
  EXPECT_TRUE(events_ended(*events));

  const auto requests = s.server.requests();
  // One request in total: the client does not reconnect after the stream ends.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/events");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
}

TEST(RuntimeClientEvents, WithoutAliveOnlyTheDataComes) {
  EventServer s;
  s.feed->send(": ready\n\n");
  // With alive off, comments still open the stream but put nothing in the queue, so 3 and 4 come
  // one after the other.
  auto events = s.client().events({}, EventOptions{.alive = false});
  ASSERT_THAT(events, HasValue());
  s.feed->send("data: 3\n\n: ping\n\n");
  s.feed->send(": ping\n\ndata: 4\n\n");
  EXPECT_EQ(take(*events, 2), (std::vector<Json>{3, 4}));
}

TEST(RuntimeClientEvents, StreamThatEndsBeforeItsFirstCommentFails) {
  EventServer s;
  s.feed->send("data: 1\n\n");
  s.feed->finish();
  auto events = s.client().events();
  // Data alone does not open a stream, so the 1 sent earlier is not delivered and the caller gets
  // the error instead.
  ASSERT_THAT(events, FailsWith(ClientErrorKind::StreamClosed));
  EXPECT_EQ(events.error().message, "the QIV runtime at " + s.server.url("") + " closed the event stream");
}

TEST(RuntimeClientEvents, StatusIsCheckedAsForACall) {
  FakeHttpServer server;
  // The body holds the very comment that would open a stream, which shows that the status is
  // judged before the body.
  server.on("GET", "/events", [](const RecordedRequest&) { return Reply::whole(401, ": ready\n\n"); });
  auto events = RuntimeClient(server.url(""), "old").events();
  ASSERT_THAT(events, FailsWith(ClientErrorKind::TokenRefused));
  EXPECT_EQ(events.error().message, "the QIV runtime at " + server.url("") + " refused the access token");
}

TEST(RuntimeClientEvents, StopCancelsTheWaitForTheFirstComment) {
  EventServer s;
  s.feed->send("data: 1\n\n");
  std::stop_source stop;
  auto opening = std::async(std::launch::async, [&] { return s.client().events(stop.get_token()); });
  // Still waiting after 200 ms proves that data did not count as the opening comment, and that the
  // stop below hits a wait in progress.
  ASSERT_EQ(opening.wait_for(200ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(opening.wait_for(10s), std::future_status::ready);
  EXPECT_THAT(opening.get(), FailsWith(ClientErrorKind::Cancelled));
}

TEST(RuntimeClientEvents, DroppingTheReceiverOfASilentStreamEndsItsThread) {
  EventServer s;
  s.feed->send(": ready\n\n");
  auto events = s.client().events();
  ASSERT_THAT(events, HasValue());
  // The stream says nothing more: only the drop can end the reading thread,
  // and the drop joins it.
  auto dropped = std::async(std::launch::async, [receiver = std::move(*events)]() mutable {
    auto gone = std::move(receiver);
  });
  EXPECT_EQ(dropped.wait_for(10s), std::future_status::ready);
}

TEST(RuntimeClientEvents, OverlongLineEndsTheStream) {
  // No line end is ever sent, so the limit has to act on a line that is still pending.
  const std::string five_mib = "data: [\"" + std::string(std::size_t{5} << 20, 'x');
  {
    EventServer s;
    s.feed->send(five_mib);
    LimitedStop deadline({}, 20s);
    // Before the opening comment the caller is still waiting inside events(), so the overlong line
    // comes back as an error.
    auto events = s.client().events(deadline.token());
    ASSERT_THAT(events, FailsWith(ClientErrorKind::Unreadable));
    EXPECT_EQ(events.error().message,
              "a line of the reply is longer than the limit of " + std::to_string(kMaxEventLineBytes) + " bytes");
  }
  {
    EventServer s;
    s.feed->send(": ready\n\n");
    auto events = s.client().events();
    ASSERT_THAT(events, HasValue());
    s.feed->send(five_mib);
    // Once the stream is open there is no call left to return the error from, so the same line
    // just ends the queue.
    EXPECT_EQ(take(*events, 1), std::vector<Json>{});
    EXPECT_TRUE(events_ended(*events));
  }
}

TEST(RuntimeEventChunk, LinesAreReadBySseRules) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<Json> events;
    // The comment flag belongs to a single chunk and is not carried over, so only the last chunk's
    // value is compared.
    bool comment_in_last;
    std::string left;  // what stays in the buffer
  };
  // The field name must be exactly "data" followed directly by a colon, and data that is not JSON
  // is dropped without failing. Each data line is a value of its own, so one value over two lines
  // gives nothing. The invalid byte 0xFF comes out as the replacement character U+FFFD.
  const std::vector<Case> cases = {
      {{"data:5\n"}, {5}, false, ""},
      {{"data:    5\n"}, {5}, false, ""},
      {{"data: 5\r\n"}, {5}, false, ""},
      {{"data: 5\r"}, {}, false, "data: 5\r"},  // a lone CR ends no line
      {{"data: 5\r", "\n"}, {5}, false, ""},
      {{"data : 5\n", "Data: 5\n", "data: {5\n"}, {}, false, ""},
      {{"data: [1,", "2]\n"}, {Json::parse("[1,2]")}, false, ""},
      {{"data: [1,\n", "data: 2]\n"}, {}, false, ""},  // a value split over two lines gives none
      {{"data: 1\ndata: 2\n"}, {1, 2}, false, ""},
      {{"event: x\nid: 1\nretry: 5\n\n"}, {}, false, ""},
      {{": ping\n\ndata: 3\ndata"}, {3}, true, "data"},
      {{"data: \"\xff\"\n"}, {"\xEF\xBF\xBD"}, false, ""},
  };
  for (const auto& c : cases) {
    // One buffer serves all the chunks of a case, since it carries the unfinished line from one
    // call to the next.
    std::string buffer;
    std::vector<Json> events;
    bool comment = false;
    for (const auto& chunk : c.chunks) {
      auto parsed = event_chunk_parse(buffer, chunk);
      ASSERT_THAT(parsed, HasValue());
      for (auto& e : parsed->events) events.push_back(e);
      comment = parsed->comment;
    }
    EXPECT_EQ(events, c.events) << c.chunks.front();
    EXPECT_EQ(comment, c.comment_in_last) << c.chunks.front();
    EXPECT_EQ(buffer, c.left) << c.chunks.front();
  }
}

TEST(RuntimeEventChunk, LineOverTheLimitFailsWhetherCompleteOrPending) {
  std::string buffer;
  // A pending line of exactly the limit is accepted. The next call adds one byte to the same
  // buffer and goes over.
  EXPECT_THAT(event_chunk_parse(buffer, std::string(kMaxEventLineBytes, 'x')), HasValue());
  EXPECT_THAT(event_chunk_parse(buffer, "x"), FailsWith(model::http::HttpErrorKind::LineTooLong));
  std::string whole;
  EXPECT_THAT(event_chunk_parse(whole, std::string(kMaxEventLineBytes + 1, 'x') + "\n"),
              FailsWith(model::http::HttpErrorKind::LineTooLong));
  std::string fits;
  // "data: " takes 6 bytes, so the line is exactly the limit long: the line end does not count.
  // Its blank value is no error either.
  EXPECT_THAT(event_chunk_parse(fits, "data: " + std::string(kMaxEventLineBytes - 6, ' ') + "\n"), HasValue());
}

}  // namespace
}  // namespace qiv::client
