/*
 * Runs a real server in the test process and checks the bytes it sends back to hand-written HTTP
 * requests: framing, size caps, deadlines, connection and stream limits, upload parts and memory
 * use. The fixtures open a host, then serve it, and a RawClient talks to its port. FramingTest
 * starts the server in SetUp, so its subclasses set their timings first; LimitsTest and
 * CallBodyWeightTest install a call handler of their own before opening the host. Where a check
 * depends on the server's progress, the tests poll its load or wait for a close. The body scan and
 * the webhook admission are also tested directly, without a server.
 */
#include "qiv/ui/dispatch/dispatcher.hpp"
#include "qiv/ui/serve/server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "qiv/ui/limits.hpp"
#include "qiv/ui/resources/call_arms.hpp"
#include "qiv/ui/serve/routes.hpp"
#include "qiv/ui/serve/serve_test_support.hpp"
#include "qiv/ui/serve/webhook_admission.hpp"
#include "qiv/testing/heap_peak.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::body_of;
using testing::RawClient;
using testing::resident_kb;
using testing::status_of;

// ServedHost is a protected base, so the tests call exchange, port and host_line and reach host
// and server as if they were their own members.
class FramingTest : public ::testing::Test, protected testing::ServedHost {
 protected:
  // The server starts here with whatever `timings` holds by now. A subclass that wants a shorter
  // deadline has to set it before it calls this.
  void SetUp() override {
    open();
    serve(AccessMode::with_one_time_token(), timings);
  }
  // Reads the token from the running server, so it can be called once serve has returned, not
  // while a fixture is still being set up.
  std::string token() const { return server->access_mode().one_time_token; }
  ServeTimings timings;
};

// Compares the whole answer, so a header added, dropped or moved fails here. The body is 30 bytes
// long, which is the Content-Length both answers must carry.
TEST_F(FramingTest, AnswersCarryTheFixedHeadByteForByte) {
  // The version is written out, so this text has to change together with the version /health
  // reports.
  const std::string body = "{\"ok\":true,\"version\":\"0.21.0\"}";
  for (const std::string connection : {"keep-alive", "close"}) {
    // The same word goes out in the request's Connection header and is expected back in the
    // answer's, once for keep-alive and once for close.
    const std::string answer = exchange("GET /health HTTP/1.1\r\n" + host_line() + "Connection: " + connection +
                                        "\r\n\r\n");
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\n"
                      "Content-Type: application/json\r\n"
                      "Content-Length: " + std::to_string(body.size()) + "\r\n"
                      "Cache-Control: no-store\r\n" +
                      page_security_headers() +
                      "Connection: " + connection + "\r\n"
                      "\r\n" + body);
  }
  // The comparison above takes the security headers from the same function the test calls, so a
  // change inside them would pass unseen. This pins one stretch of the policy in plain text.
  EXPECT_NE(page_security_headers().find("connect-src 'self' ipc: http://ipc.localhost; frame-src"), std::string::npos);
}

// One row per request: the exact status, the body unless it is "*", and whether the connection
// lives on. The rows cover routing, malformed heads, size caps and credentials.
TEST_F(FramingTest, TableOfRequests) {
  struct Case {
    std::string name;
    std::string request;
    std::string status;
    std::string body;  // "*" for any
    bool kept;         // the connection serves a next request
  };
  // The Host line brings its own line end, so a row that adds one more "\r\n" ends its head. The
  // row with bare line feeds cuts those two bytes off again.
  const std::string h = host_line();
  const std::string nope = "{\"method\":\"nope\",\"params\":{}}";
  const std::vector<Case> cases = {
      {"head is never served", "HEAD /health HTTP/1.1\r\n" + h + "\r\n", "405 Method Not Allowed", "", true},
      {"query plays no part", "GET /health?x=1 HTTP/1.1\r\n" + h + "\r\n", "200 OK", "*", true},
      {"paths match with case", "GET /Health HTTP/1.1\r\n" + h + "\r\n", "404 Not Found", "not found", true},
      {"no trailing slash folding", "GET /health/ HTTP/1.1\r\n" + h + "\r\n", "404 Not Found", "not found", true},
      {"unknown post", "POST /nothing HTTP/1.1\r\n" + h + "Content-Length: 0\r\n\r\n", "405 Method Not Allowed", "",
       true},
      {"options", "OPTIONS / HTTP/1.1\r\n" + h + "\r\n", "405 Method Not Allowed", "", true},
      {"a client that closes", "GET /health HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n", "200 OK", "*", false},
      {"a client of HTTP/1.0", "GET /health HTTP/1.0\r\n" + h + "\r\n", "200 OK", "*", false},
      // The request parser refuses what the looser reading would take as 0.
      {"length abc", "POST /rpc HTTP/1.1\r\n" + h + "Content-Length: abc\r\n\r\n", "400 Bad Request",
       "400 Bad Request", false},
      {"length -1", "POST /rpc HTTP/1.1\r\n" + h + "Content-Length: -1\r\n\r\n", "400 Bad Request",
       "400 Bad Request", false},
      {"length +5", "POST /rpc HTTP/1.1\r\n" + h + "Content-Length: +5\r\n\r\nhello", "400 Bad Request", "*", false},
      {"length empty", "POST /rpc HTTP/1.1\r\n" + h + "Content-Length:\r\n\r\n", "400 Bad Request", "*", false},
      {"two lengths", "POST /rpc HTTP/1.1\r\n" + h + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "400 Bad Request", "*", false},
      {"two hosts", "GET /health HTTP/1.1\r\n" + h + h + "\r\n", "400 Bad Request", "400 Bad Request", false},
      {"two hosts in other cases", "GET /health HTTP/1.1\r\n" + h + "hOST: 127.0.0.1:1\r\n\r\n", "400 Bad Request",
       "400 Bad Request", false},
      {"line without colon", "GET /health HTTP/1.1\r\n" + h + "nonsense\r\n\r\n", "400 Bad Request", "*", false},
      {"bare line feeds", "GET /health HTTP/1.1\n" + h.substr(0, h.size() - 2) + "\n\n", "400 Bad Request", "*", false},
      {"big rpc body refused before reading", "POST /rpc HTTP/1.1\r\n" + h + "Content-Length: 40000000\r\n\r\n",
       "413 Payload Too Large", "413 Payload Too Large", false},
      {"webhook body cap", "POST /webhooks/v1/x HTTP/1.1\r\n" + h + "Content-Length: 65537\r\n\r\n",
       "413 Payload Too Large", "*", false},
      {"webhook get", "GET /webhooks/v1/x HTTP/1.1\r\n" + h + "\r\n", "405 Method Not Allowed",
       "{\"error\":\"Use a signed POST request\"}", true},
      {"webhook query", "POST /webhooks/v1/x?a=1 HTTP/1.1\r\n" + h + "Content-Length: 0\r\n\r\n", "400 Bad Request",
       "{\"error\":\"Webhook parameters belong in signed inputs\"}", true},
      {"webhook of no endpoint", "POST /webhooks/v1/x HTTP/1.1\r\n" + h + "Content-Length: 2\r\n\r\n{}",
       "401 Unauthorized", "{\"error\":\"Request not verified\"}", true},
      // Refused on its head: the body announced is never read.
      {"rpc without token", "POST /rpc HTTP/1.1\r\n" + h + "Content-Length: 2\r\n\r\n{}", "401 Unauthorized", "token",
       false},
      {"rpc of a method nobody answers", "POST /rpc HTTP/1.1\r\n" + h + "x-qiv-token: " + token() +
       "\r\nContent-Length: " + std::to_string(nope.size()) + "\r\n\r\n" + nope, "200 OK",
       "{\"ok\":false,\"error\":\"unknown method `nope`\"}", true},
      {"pair under the one-time token", "POST /pair HTTP/1.1\r\n" + h + "x-qiv-token: " + token() +
       "\r\nContent-Length: 2\r\n\r\n{}", "401 Unauthorized", "token", false},
      {"sign-in under the one-time token", "POST /session HTTP/1.1\r\n" + h + "Sec-Fetch-Site: same-origin\r\n"
       "Content-Length: 2\r\n\r\n{}", "404 Not Found", "not found", false},
      {"device sign-out without a device", "DELETE /client/v1/session HTTP/1.1\r\n" + h + "\r\n", "401 Unauthorized",
       "{\"code\":\"signed_out\",\"display\":\"This device is no longer connected.\"}", true},
  };
  // A new connection for each row, so that one the server closes, or bytes it left unread, cannot
  // disturb the next.
  for (const auto& c : cases) {
    RawClient client(port());
    client.send(c.request);
    const std::string answer = client.read_answer();
    EXPECT_EQ(status_of(answer), c.status) << c.name << "\n" << answer;
    if (c.body != "*") {
      EXPECT_EQ(body_of(answer), c.body) << c.name;
    }
    if (!c.status.empty()) {
      // The header has to announce what the server then does; the end of the loop checks that the
      // connection really behaves that way.
      EXPECT_NE(answer.find(c.kept ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n"),
                std::string::npos)
          << c.name;
      EXPECT_NE(answer.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << c.name;
      // The length is checked against the body that arrived. An empty 405 must therefore still say
      // "Content-Length: 0", or a client on a kept connection could not tell where the answer
      // ends.
      EXPECT_NE(answer.find("Content-Length: " + std::to_string(body_of(answer).size()) + "\r\n"), std::string::npos)
          << c.name;
    }
    // A kept connection answers its next request; another is closed.
    if (c.kept) {
      // This also shows that the first request was read to its end. Had the "{}" of the webhook
      // row been left on the connection, it would be taken for the start of this request and spoil
      // it.
      client.send("GET /health HTTP/1.1\r\n" + h + "\r\n");
      EXPECT_EQ(status_of(client.read_answer()), "200 OK") << c.name;
    } else {
      EXPECT_TRUE(client.closed_within(10s)) << c.name;
    }
  }
}

// 70,000 bytes are past the cap of 65,536 in three shapes: one endless line, many short lines
// without the empty line, and the same lines with it.
TEST_F(FramingTest, AHeadPast64KiBGets431HoweverItsLinesAreCut) {
  std::string short_lines;
  // A line such as "X-0: " with twenty letters and its line end is 27 bytes, so no single line
  // comes near the cap; only their sum does.
  for (int i = 0; short_lines.size() < 70'000; ++i) short_lines += "X-" + std::to_string(i) + ": " + std::string(20, 'a') + "\r\n";
  // The first two heads are left unfinished. The server has to refuse them by the bytes it has
  // counted, since the empty line that ends a head does not come.
  for (const std::string& rest : {"X-Long: " + std::string(70'000, 'a'), short_lines, short_lines + "\r\n"}) {
    RawClient client(port());
    client.send("GET /health HTTP/1.1\r\n" + host_line() + rest);
    // Reading until the close also proves that the server ends the connection; after a head it
    // gave up on it could not tell where a next request starts.
    const std::string answer = client.read_until_close();
    EXPECT_EQ(status_of(answer), "431 Request Header Fields Too Large");
    EXPECT_EQ(body_of(answer), "431 Request Header Fields Too Large");
  }
}

// Every byte of the head counts, line ends and the empty line included, also
// when the head arrives in many pieces of short lines.
TEST_F(FramingTest, EveryByteOfAHeadOfShortLinesCountsTowardsTheCap) {
  // A GET of /health whose head, empty line included, is `size` bytes long:
  // the Host line, then 8-byte lines, the last one padded to the size.
  const auto head_of = [&](std::size_t size) {
    // Each filler line "a: bcd\r\n" is 8 bytes. The loop stops while at least 10 bytes are still
    // to fill, which leaves room for the last line and the empty one.
    std::string head = "GET /health HTTP/1.1\r\n" + host_line();
    while (head.size() + 8 + 8 + 2 <= size) head += "a: bcd\r\n";
    // The last line spends 3 bytes on "a: " and 4 on the two line ends, hence the 2 and the 5.
    // With 10 to 17 bytes left to fill, 3 to 10 letters go in between.
    head += "a: " + std::string(size - head.size() - 2 - 5, 'b') + "\r\n\r\n";
    // Guards the arithmetic above: a head one byte off would move the case to the other side of
    // the cap.
    EXPECT_EQ(head.size(), size);
    return head;
  };
  struct Case {
    std::size_t size;
    std::size_t piece;  // bytes per write
    std::string status;
  };
  // 65,536 bytes is the largest head served and 65,537 the smallest refused. In writes of 4,096
  // the first takes 16 writes, and the second a 17th of a single byte, so counting per read or per
  // line instead of per byte would show.
  const Case cases[] = {
      {80'047, 80'047, "431 Request Header Fields Too Large"},
      {80'047, 1'000, "431 Request Header Fields Too Large"},
      {65'537, 65'537, "431 Request Header Fields Too Large"},
      {65'537, 4'096, "431 Request Header Fields Too Large"},
      {65'536, 65'536, "200 OK"},
      {65'536, 4'096, "200 OK"},
  };
  for (const auto& c : cases) {
    const std::string head = head_of(c.size);
    RawClient client(port());
    for (std::size_t at = 0; at < head.size(); at += c.piece) {
      if (!client.send(std::string_view(head).substr(at, c.piece))) break;  // refused before the end
    }
    const std::string answer = client.read_answer();
    EXPECT_EQ(status_of(answer), c.status) << c.size << " bytes in writes of " << c.piece;
    // A refusal repeats its status as its body, so the expected status serves for both checks.
    if (c.status != "200 OK") {
      EXPECT_EQ(body_of(answer), c.status);
    }
  }
}

// The server answers on the announced length while the client is still writing. If it closed at
// once with unread bytes waiting, the reset could destroy the 413 before the client read it.
TEST_F(FramingTest, AClientStillSendingReadsTheEarly413) {
  RawClient client(port());
  // 40,000,000 bytes are announced and none sent yet, so the refusal can rest on the head alone.
  ASSERT_TRUE(client.send("POST /rpc HTTP/1.1\r\n" + host_line() + "Content-Length: 40000000\r\n\r\n"));
  // Keep sending body bytes while the answer comes back.
  std::thread sender([&] {
    // At most 16 chunks of 64 KiB go out, 1 MiB in all, far less than was announced. The loop also
    // ends as soon as a send fails because the server has closed.
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 16 && client.send(chunk); ++i) {
    }
  });
  // Reads as far as the status line and no further, since how the connection ends depends on how
  // the two sides race.
  const std::string answer = client.read_until("413 Payload Too Large\r\n");
  // The sender uses `client` and must be done before that goes out of scope; destroying a thread
  // that was not joined would end the process.
  sender.join();
  EXPECT_EQ(status_of(answer), "413 Payload Too Large");
}

// 100 bytes are announced, 60 are sent and then the client ends its side. The server must take the
// end of input as a broken request and answer at once, not wait for 40 bytes that cannot come.
TEST_F(FramingTest, ABodyCutShortByTheBodysEndIsRefused) {
  RawClient client(port());
  client.send("POST /rpc HTTP/1.1\r\n" + host_line() + "x-qiv-token: " + token() +
              "\r\nContent-Length: 100\r\n\r\n" + std::string(60, ' '));
  // Ends the sending direction only, so the answer can still be read on the next line.
  client.half_close();
  EXPECT_EQ(status_of(client.read_until_close()), "400 Bad Request");
}

// A call's body is served the same whether it came with its head, after it
// or in pieces, and what follows it on the connection is the next request.
TEST_F(FramingTest, ACallsBodyIsReadWhetherItCameWithItsHeadAfterItOrInPieces) {
  const std::string body = R"({"method":"nope"})";
  // The Content-Length is 17, the size of the body above. It is what separates the call from the
  // request that follows it on the connection.
  const std::string head = "POST /rpc HTTP/1.1\r\n" + host_line() + "x-qiv-token: " + token() +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string health = "GET /health HTTP/1.1\r\n" + host_line() + "\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> sends;  // a pause between them
  };
  // The third row cuts the body after five bytes, into `{"met` and `hod":"nope"}`. The last puts a
  // second request right behind the body, so the server must stop reading the call exactly at its
  // 17th byte.
  const std::vector<Case> cases = {
      {"with its head", {head + body}},
      {"after its head", {head, body}},
      {"partly with its head", {head + body.substr(0, 5), body.substr(5)}},
      {"with the next request behind it", {head + body + health}},
  };
  for (const auto& c : cases) {
    RawClient client(port());
    for (std::size_t i = 0; i < c.sends.size(); ++i) {
      // Without the pause the pieces could reach the server in one read, and the rows would test
      // the same path.
      if (i > 0) std::this_thread::sleep_for(50ms);
      client.send(c.sends[i]);
    }
    const std::string answer = client.read_answer();
    EXPECT_EQ(status_of(answer), "200 OK") << c.name;
    EXPECT_EQ(body_of(answer), "{\"ok\":false,\"error\":\"unknown method `nope`\"}") << c.name;
    // In the last row the next request is already on its way and only its answer is read. In the
    // others it is sent now, to show that the connection was kept.
    if (c.sends.back().ends_with(health)) {
      EXPECT_EQ(status_of(client.read_answer()), "200 OK") << c.name;
    } else {
      client.send(health);
      EXPECT_EQ(status_of(client.read_answer()), "200 OK") << c.name;
    }
  }
}

// A part of the page's upload sent as its bytes: it lands in the upload the
// resource operations name by the same runtime, session and upload, answers
// as /rpc does, keeps the connection for the next part, and is refused in
// words when its length, its offset or its credential is wrong, with
// nothing of it written. A part cut off at any byte leaves nothing of
// itself, and the same part sent again is taken.
class UploadPartRouteTest : public FramingTest {
 protected:
  // Where a part should land on disk: the directory is named by the key made from the same
  // runtime, session and upload that put() writes into its query. `path` is the decoded name, not
  // the percent-encoded one.
  fs::path file(const std::string& upload, const std::string& path) const {
    ResourceRef ref;
    ref.location.runtime = "rt";
    ref.location.session = "s1";
    return host->store().root() / "uploads" / upload_key(ref, Json{{"upload", upload}}) / path;
  }
  // Builds a whole request for one part. `length` goes into the query and the Content-Length
  // follows the body unless `declared` overrides it, so a test can make the two disagree or
  // announce bytes it does not send.
  std::string put(const std::string& upload, const std::string& encoded_path, std::uint64_t offset,
                  std::uint64_t length, std::string_view body, std::optional<std::size_t> declared = std::nullopt,
                  std::string credential = "") const {
    // An empty credential stands for the server's own token, so a request without any credential
    // cannot be made through this function.
    if (credential.empty()) credential = token();
    return "PUT /upload?runtime=rt&session=s1&upload=" + upload + "&path=" + encoded_path +
           "&offset=" + std::to_string(offset) + "&length=" + std::to_string(length) + " HTTP/1.1\r\n" + host_line() +
           "x-qiv-token: " + credential + "\r\nContent-Length: " + std::to_string(declared.value_or(body.size())) +
           "\r\n\r\n" + std::string(body);
  }
};

// Two parts go out in one write on one connection. The second starts at offset 3,145,728, which is
// valid only once the first is on disk, so the server has to work through them in order.
TEST_F(UploadPartRouteTest, PartsLandInThePagesUploadOneAfterAnotherOnAConnection) {
  RawClient client(port());
  ASSERT_TRUE(client.connected());
  // Bytes that tell one piece from another, so that pieces written out of
  // order or twice show.
  std::string first(3 << 20, '\0');
  // The factor 7 repeats every 256 bytes, and the shift adds one for each block of 64 KiB: byte 0
  // is 0 and byte 65,536 is 1. The 48 blocks of the 3 MiB therefore all differ, and a block
  // written in the wrong place shows.
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>(i * 7 + (i >> 16));
  const std::string second = "and the end";
  // The second part is sent before the first is answered: it is read once
  // the first is written whole.
  ASSERT_TRUE(client.send(put("u1", "notes%20%C3%A9.txt", 0, first.size(), first) +
                          put("u1", "notes%20%C3%A9.txt", first.size(), second.size(), second)));
  std::string answer = client.read_answer();
  EXPECT_EQ(status_of(answer), "200 OK") << answer.substr(0, 300);
  EXPECT_EQ(body_of(answer), R"({"ok":true,"result":{"written":3145728}})");
  answer = client.read_answer();
  EXPECT_EQ(body_of(answer), R"({"ok":true,"result":{"written":11}})");
  // The request named the file "notes%20%C3%A9.txt"; it is looked up here under its decoded name,
  // with a space and an accented letter.
  std::ifstream in(file("u1", "notes é.txt"), std::ios::binary);
  const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(held, first + second);
}

// Runs a list of wrong parts against one small file and then checks what is left on disk, so a
// refusal that wrote something first is caught even when its words are right.
TEST_F(UploadPartRouteTest, AWrongLengthOffsetOrCredentialIsRefusedInWordsAndWritesNothing) {
  // Leaves `a.txt` with 5 bytes, the figure the rows below count on: offset 5 is its end and
  // offset 7 is past it.
  ASSERT_EQ(body_of(exchange(put("u2", "a.txt", 0, 5, "hello"))), R"({"ok":true,"result":{"written":5}})");
  struct Case {
    const char* what;
    std::string request;
    std::string status;
    std::string body;
  };
  // The rows run in order against the same file. The third replaces its content with "world"; the
  // rest must be refused without touching it. In the last row 8,388,609 bytes are announced and
  // none sent, so the refusal comes from the head.
  const std::vector<Case> cases = {
      {"a Content-Length that is not the part's length", put("u2", "a.txt", 5, 4, "world"), "400 Bad Request",
       R"({"ok":false,"error":"a part of 4 bytes came with a Content-Length of 5"})"},
      {"an offset past the file's end", put("u2", "a.txt", 7, 5, "world"), "400 Bad Request",
       R"({"ok":false,"error":"`a.txt` has 5 bytes here, not 7; send it again from the start"})"},
      {"a part from the start again, which replaces the file", put("u2", "a.txt", 0, 5, "world"), "200 OK",
       R"({"ok":true,"result":{"written":5}})"},
      {"a wrong credential", put("u2", "a.txt", 5, 5, "world", std::nullopt, std::string(32, 'f')),
       "401 Unauthorized", "token"},
      {"a path out of the upload", put("u2", "..%2Fescape.txt", 0, 5, "world"), "400 Bad Request", ""},
      {"a path that is no UTF-8", put("u2", "%FF.txt", 0, 5, "world"), "400 Bad Request",
       R"({"ok":false,"error":"a part's runtime, session, upload and path are percent-encoded UTF-8"})"},
      {"no offset", "PUT /upload?runtime=rt&session=s1&upload=u2&path=a.txt&length=5 HTTP/1.1\r\n" + host_line() +
                        "x-qiv-token: " + token() + "\r\nContent-Length: 5\r\n\r\nworld",
       "400 Bad Request", R"({"ok":false,"error":"a part needs its offset and length in decimal"})"},
      {"more than a call carries", put("u2", "big.bin", 0, kUploadCallBytes + 1, "", kUploadCallBytes + 1),
       "400 Bad Request", R"({"ok":false,"error":"a call carries at most 8388608 bytes"})"},
  };
  for (const auto& c : cases) {
    const std::string answer = exchange(c.request);
    EXPECT_EQ(status_of(answer), c.status) << c.what;
    // An empty text leaves the wording unchecked; the row with the path out of the upload uses it
    // and tests the status alone.
    if (!c.body.empty()) {
      EXPECT_EQ(body_of(answer), c.body) << c.what;
    }
  }
  std::ifstream in(file("u2", "a.txt"), std::ios::binary);
  const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(held, "world") << "only the part sent from the start again was written";
  // A part over the limit must not even leave an empty file behind.
  EXPECT_FALSE(fs::exists(file("u2", "big.bin")));
  // From inside the upload's directory, "../escape.txt" would name this file, one level up.
  EXPECT_FALSE(fs::exists(host->store().root() / "uploads" / "escape.txt"));
}

// Cuts a part of 10 bytes after 0 to 9 bytes, each time once as the start of a new file and once
// as an addition to a file of 10 bytes: 20 broken parts in all.
TEST_F(UploadPartRouteTest, APartCutOffAtAnyByteLeavesNothingAndIsTakenWhenSentAgain) {
  const std::string head = "0123456789";
  const std::string tail = "abcdefghij";
  // The file the additions are aimed at. Its 10 bytes are the size it must return to after each
  // broken part.
  ASSERT_EQ(body_of(exchange(put("u3", "f.bin", 0, head.size(), head))), R"({"ok":true,"result":{"written":10}})");
  for (std::size_t cut = 0; cut < tail.size(); ++cut) {
    for (const bool first : {true, false}) {
      const std::string name = first ? "new.bin" : "f.bin";
      const std::uint64_t offset = first ? 0 : head.size();
      {
        RawClient client(port());
        ASSERT_TRUE(client.connected());
        const std::string request = put("u3", name, offset, tail.size(), tail);
        // Sends the whole head and `cut` bytes of the tail. At 0 the head arrives without a body
        // byte, at 9 a single byte is lacking.
        ASSERT_TRUE(client.send(std::string_view(request).substr(0, request.size() - tail.size() + cut)));
        client.half_close();
        // The close is the signal that the server is done with the part; looking at the file any
        // earlier would race with its cleanup.
        EXPECT_TRUE(client.closed_within(10s)) << cut;
      }
      // A missing file counts as 0 bytes, so one comparison with `offset` fits both kinds: 0 for
      // the new file and 10 for the existing one.
      const auto left = [&] {
        std::error_code ec;
        return fs::exists(file("u3", name), ec) ? fs::file_size(file("u3", name), ec) : std::uintmax_t{0};
      };
      // Undone before the connection closes: a part sent again at once finds
      // the file as it was.
      EXPECT_EQ(left(), offset) << name << " cut after " << cut << " bytes";
      // The size alone would also accept an empty file left behind, so the new file's absence is
      // checked as well.
      if (first) {
        EXPECT_FALSE(fs::exists(file("u3", name))) << cut;
      }
    }
  }
  // The same offset of 10 is accepted after ten broken additions, which works only if the file is
  // still exactly 10 bytes long.
  ASSERT_EQ(body_of(exchange(put("u3", "f.bin", head.size(), tail.size(), tail))),
            R"({"ok":true,"result":{"written":10}})");
  std::ifstream in(file("u3", "f.bin"), std::ios::binary);
  const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(held, head + tail);
}

class DeadlineTest : public FramingTest {
 protected:
  // The deadline is set before the base SetUp, which is where the server is started with it.
  void SetUp() override {
    timings.read_deadline = 200ms;
    FramingTest::SetUp();
  }
};

// The client connects and writes nothing, so the 408 comes from the timer alone and the read ends
// with the server's close.
TEST_F(DeadlineTest, ASilentClientGets408) {
  RawClient client(port());
  const std::string answer = client.read_until_close();
  EXPECT_EQ(status_of(answer), "408 Request Timeout");
  EXPECT_EQ(body_of(answer), "request timeout");
}

// The head is complete and 3 of 10 body bytes are there, so the client is not silent; the deadline
// must still run on until the body is whole.
TEST_F(DeadlineTest, TheDeadlineCoversTheBody) {
  RawClient client(port());
  client.send("POST /rpc HTTP/1.1\r\n" + host_line() + "x-qiv-token: " + token() + "\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_EQ(status_of(client.read_until_close()), "408 Request Timeout");
}

class HeadDeadlineTest : public FramingTest {
 protected:
  // Here the head's own deadline is shortened and read_deadline keeps its default, so the timeouts
  // in this fixture's test come from the wait for a head.
  void SetUp() override {
    timings.head_deadline = 200ms;
    FramingTest::SetUp();
  }
};

TEST_F(HeadDeadlineTest, ASilentConnectionGets408AndAQuietKeptOneIsClosedWithoutAWord) {
  const auto started = std::chrono::steady_clock::now();
  RawClient silent(port());
  EXPECT_EQ(status_of(silent.read_until_close()), "408 Request Timeout");
  // A loose bound, far above the 200 ms deadline, so that a busy machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // A head begun and left unfinished is answered too.
  RawClient slow(port());
  slow.send("GET /health HTTP/1.1\r\n");
  EXPECT_EQ(status_of(slow.read_until_close()), "408 Request Timeout");

  RawClient kept(port());
  kept.send("GET /health HTTP/1.1\r\n" + host_line() + "\r\n");
  EXPECT_EQ(status_of(kept.read_answer()), "200 OK");
  // An idle connection between two requests ends without any bytes. A 408 sent here could be taken
  // by the client for the answer to a request it was just about to send.
  EXPECT_EQ(kept.read_until_close(), "");
}

// Requests are sent first one at a time and then three in a single write; the answers must come
// back in the order of the requests.
TEST_F(FramingTest, AConnectionServesOneRequestAfterAnotherAndPipelinedOnes) {
  RawClient client(port());
  const std::string health = "GET /health HTTP/1.1\r\n" + host_line() + "\r\n";
  client.send(health);
  EXPECT_EQ(status_of(client.read_answer()), "200 OK");
  client.send(health);
  EXPECT_EQ(status_of(client.read_answer()), "200 OK");
  // The middle request asks for an unknown path, so its 404 between two 200s shows that the
  // answers were not swapped.
  client.send(health + "GET /nothing HTTP/1.1\r\n" + host_line() + "\r\n" + health);
  EXPECT_EQ(status_of(client.read_answer()), "200 OK");
  EXPECT_EQ(status_of(client.read_answer()), "404 Not Found");
  EXPECT_EQ(status_of(client.read_answer()), "200 OK");
  // Five requests were served on one connection, so the count is still 1. No permit is held,
  // because a permit belongs to a request being served and not to an open connection.
  const auto load = server->load();
  EXPECT_EQ(load.connections, 1u);
  EXPECT_EQ(load.permits, 0u);
  client.close();
  EXPECT_TRUE(testing::eventually([&] { return server->load().connections == 0; }));
}

// A client that asks to close sends nothing more: its connection ends with
// the answer, not after a wait for the client's own close. Bytes it sent
// after such a request still do not cut the answer short.
TEST_F(FramingTest, AClientThatAsksToCloseIsClosedWithTheAnswerAndPipelinedBytesDoNotCutIt) {
  // Used twice: alone for the first client, and with another request behind it for the second.
  const std::string closing = "GET /health HTTP/1.1\r\n" + host_line() + "Connection: close\r\n\r\n";
  RawClient client(port());
  client.send(closing);
  const std::string answer = client.read_until_close();
  EXPECT_EQ(status_of(answer), "200 OK");
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  // The client still holds its end open; a lingering close would wait a
  // second for it.
  EXPECT_TRUE(testing::eventually([&] { return server->load().connections == 0; }, 500ms));

  RawClient pipelined(port());
  // The second request arrives in the same write but after the client asked to close, so the
  // server must not answer it. Its unread bytes must not turn the close into a reset that loses
  // the first answer.
  pipelined.send(closing + "GET /health HTTP/1.1\r\n" + host_line() + "\r\n");
  const std::string first = pipelined.read_until_close();
  EXPECT_EQ(status_of(first), "200 OK");
  // The search starts at position 1 to pass over the answer's own status line; another match would
  // be a second answer.
  EXPECT_EQ(first.find("HTTP/1.1", 1), std::string::npos) << "one answer only";
  // The JSON after the empty line shows that the body came through and not only the head.
  EXPECT_NE(first.find("\r\n\r\n{"), std::string::npos) << first;
}

// ---- limits ----

// A host whose call "hold" waits until the test lets it go.
class LimitsTest : public ::testing::Test, protected testing::ServedHost {
 protected:
  // Shared by the test and the held calls. `waiting` counts the calls that have reached the
  // handler and does not go down, and `open` lets them go; both are touched with the mutex held.
  struct Gate {
    std::mutex mutex;
    // The wait below takes a stop token, which std::condition_variable_any supports and
    // std::condition_variable does not.
    std::condition_variable_any cv;
    bool open = false;
    int waiting = 0;
  };
  // The handler keeps its own copy of this pointer, so the gate lives as long as the last of the
  // two, whichever of the fixture and the host ends first.
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<AccessFile> store;

  // Called by each test and not from SetUp, because the tests differ in the kind of access and in
  // the timings. The handler has to be in the options before the host is opened with them.
  void start(bool saved, ServeTimings timings = {}) {
    HostOptions options;
    options.dispatcher = method_dispatcher();
    options.routes.held_chat = [gate = gate](Host&, std::string_view method, const Json&,
                                             std::stop_token stop) -> std::optional<CallResult> {
      // No result means that this handler does not take the method.
      if (method != "hold") return std::nullopt;
      std::unique_lock lock(gate->mutex);
      ++gate->waiting;
      gate->cv.notify_all();
      // The wait gives up the mutex, so sixteen calls can stand here together. It ends when the
      // gate opens or when a stop is requested, so a server that is shutting down need not wait
      // for the test.
      gate->cv.wait(lock, stop, [&] { return gate->open; });
      return CallResult(Json("held"));
    };
    open(std::move(options));
    store = serve_access(saved, timings);
  }
  // Opens the gate even when a failed assertion ended the test early; otherwise calls could still
  // be waiting while the server is taken down.
  void TearDown() override { let_go(); }
  void let_go() {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
    gate->cv.notify_all();
  }
  std::string credential_line(const std::string& token) const { return "x-qiv-token: " + token + "\r\n"; }
  std::string token_line() const { return credential_line(server->access_mode().one_time_token); }
  std::string health() const { return "GET /health HTTP/1.1\r\n" + host_line() + "\r\n"; }
  // Only sends the request. The caller must read up to ": ready" before it counts on the stream
  // having its place.
  std::unique_ptr<RawClient> stream(const std::string& credential) {
    auto client = std::make_unique<RawClient>(port());
    client->send("GET /events HTTP/1.1\r\n" + host_line() + credential + "\r\n");
    return client;
  }
};

// Idle sockets and event streams hold connections but no permits, so 16 of each leave the permits
// for requests untouched and a plain request is still answered quickly.
TEST_F(LimitsTest, SilentSocketsAndOpenStreamsLeaveHealthAnsweredWithinASecond) {
  start(false);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 16; ++i) held.push_back(std::make_unique<RawClient>(port()));
  for (int i = 0; i < 16; ++i) {
    held.push_back(stream(token_line()));
    // Waiting for each stream's ready mark makes sure that all 16 have their places before they
    // are counted.
    ASSERT_NE(held.back()->read_until(": ready\n\n").find(": ready\n\n"), std::string::npos) << i;
  }
  // The silent sockets give no sign of having been accepted, so the count is polled until it
  // reaches 16 + 16.
  ASSERT_TRUE(testing::eventually([&] { return server->load().connections == 32; }));
  EXPECT_EQ(server->load().permits, 0u);
  EXPECT_EQ(server->load().streams, 16u);
  // An unadmitted stream is refused before it holds a place.
  RawClient stranger(port());
  // No credential is sent, so the refusal must be a 401 and the stream count must stay where it
  // was.
  stranger.send("GET /events HTTP/1.1\r\n" + host_line() + "\r\n");
  EXPECT_EQ(status_of(stranger.read_answer()), "401 Unauthorized");
  EXPECT_TRUE(stranger.closed_within(5s));
  EXPECT_EQ(server->load().streams, 16u);

  const auto started = std::chrono::steady_clock::now();
  RawClient next(port());
  next.send(health());
  EXPECT_EQ(status_of(next.read_answer(1s)), "200 OK");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(LimitsTest, SixteenRequestsBeingServedRefuseTheSeventeenthAndAFreedPermitServesTheNext) {
  start(false);
  const std::string body = "{\"method\":\"hold\"}";
  std::vector<std::unique_ptr<RawClient>> holding;
  for (int i = 0; i < 16; ++i) {
    holding.push_back(std::make_unique<RawClient>(port()));
    holding.back()->send("POST /rpc HTTP/1.1\r\n" + host_line() + token_line() +
                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // Being sent is not enough: the permits are surely taken once all sixteen calls stand in the
  // handler. Only then is a seventeenth request certain to find none.
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(gate->mutex);
    return gate->waiting == 16;
  }));
  EXPECT_EQ(server->load().permits, 16u);
  RawClient extra(port());
  extra.send(health());
  // Even /health is refused without a permit. The expected bytes are built with the server's own
  // functions, and the whole answer is compared up to the close.
  const Answer expected = plain_answer("503 Service Unavailable", "connection limit reached");
  EXPECT_EQ(extra.read_until_close(), answer_head(expected) + expected.body);

  let_go();
  for (auto& h : holding) EXPECT_EQ(body_of(h->read_answer()), "{\"ok\":true,\"result\":\"held\"}");
  // The client can read its answer a moment before the server gives the permit back, so the count
  // is polled.
  EXPECT_TRUE(testing::eventually([&] { return server->load().permits == 0; }));
  RawClient after(port());
  after.send(health());
  EXPECT_EQ(status_of(after.read_answer()), "200 OK");
}

// With two places, the first caller fills both and a second caller gets a 503. When the first
// caller asks again, its oldest stream ends and the new one takes its place, so the count stays at
// 2.
TEST_F(LimitsTest, StreamsHaveTheirOwnPlacesAndACallersNewStreamTakesItsOldestPlace) {
  ServeTimings t;
  t.stream_limit = 2;
  // Saved access is needed here, because places are counted by caller and the one-time token
  // cannot tell two callers apart.
  start(true, t);
  const std::string alice = credential_line(store->create_token("alice").value());
  const std::string bob = credential_line(store->create_token("bob").value());
  // The first is ready before the second opens, so it is the older place.
  auto first = stream(alice);
  ASSERT_NE(first->read_until(": ready\n\n").find(": ready"), std::string::npos);
  auto second = stream(alice);
  ASSERT_NE(second->read_until(": ready\n\n").find(": ready"), std::string::npos);
  // Every place is taken: another caller is refused, and requests still go.
  auto refused = stream(bob);
  const std::string answer = refused->read_until_close();
  EXPECT_EQ(status_of(answer), "503 Service Unavailable");
  EXPECT_EQ(body_of(answer), "event stream limit reached");
  RawClient next(port());
  next.send(health());
  EXPECT_EQ(status_of(next.read_answer()), "200 OK");
  // The page that reconnects gets its stream; its oldest one ends.
  auto again = stream(alice);
  EXPECT_NE(again->read_until(": ready\n\n").find(": ready"), std::string::npos);
  EXPECT_TRUE(first->closed_within(10s));
  EXPECT_EQ(server->load().streams, 2u);
  // One event is read on both remaining streams, to show that the replacement left the younger one
  // working and that the new one is subscribed.
  host->publish_event(Json{{"kind", "attention"}});
  EXPECT_NE(second->read_until("\"attention\"").find("\"attention\""), std::string::npos);
  EXPECT_NE(again->read_until("\"attention\"").find("\"attention\""), std::string::npos);
  // A place that ends is free for anyone.
  second->close();
  again->close();
  // The server notices a closed client in its own time, so the test waits for both places to be
  // free before the other caller tries again.
  ASSERT_TRUE(testing::eventually([&] { return server->load().streams == 0; }));
  auto bobs = stream(bob);
  EXPECT_NE(bobs->read_until(": ready\n\n").find(": ready"), std::string::npos);
}

// ---- bodies ----

// The most memory the process held while `work` ran, above what it held
// before, sampled every millisecond.
template <typename F>
std::uint64_t resident_growth_kb(F&& work) {
  // The figure is for the whole process, so memory the client side of the test takes during `work`
  // counts as well. The limits in the tests leave room for that.
  const std::uint64_t before = resident_kb();
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> most{before};
  std::thread sampler([&] {
    while (!done.load()) {
      const std::uint64_t now = resident_kb();
      // Only the sampling thread writes `most`, so reading it and then storing needs no
      // compare-and-swap.
      if (now > most.load()) most.store(now);
      std::this_thread::sleep_for(1ms);
    }
  });
  // Runs on the calling thread while the other samples, so `work` can fill the caller's variables
  // without locks.
  work();
  done.store(true);
  // After the join no sample is still being stored, and the highest figure can be read.
  sampler.join();
  return most.load() > before ? most.load() - before : 0;
}

// A chunked body announces no length, so the server cannot refuse it by a number in its head. It
// has to refuse by credential before reading, or count the bytes as they come and stop at the cap.
TEST_F(FramingTest, AChunkedBodyIsReadOnlyWhenAdmittedAndNeverPastItsCap) {
  struct Case {
    std::string name;
    std::string path;
    bool token;
    std::string status;
    bool flat;  // the server's memory stays near its idle figure
  };
  const std::vector<Case> cases = {
      {"a call without a token", "/rpc", false, "401 Unauthorized", true},
      {"a webhook past its cap", "/webhooks/v1/x", false, "413 Payload Too Large", true},
      {"a call past the call cap", "/rpc", true, "413 Payload Too Large", false},
  };
  // 200 MiB is 3,200 chunks of 64 KiB, far more than the server should take before it answers.
  constexpr std::uint64_t kOffered = 200ull << 20;
  for (const auto& c : cases) {
    std::string answer;
    std::uint64_t sent = 0;
    const std::uint64_t growth = resident_growth_kb([&] {
      RawClient client(port());
      client.send("POST " + c.path + " HTTP/1.1\r\n" + host_line() + (c.token ? "x-qiv-token: " + token() + "\r\n" : "") +
                  "Transfer-Encoding: chunked\r\n\r\n");
      std::atomic<bool> answered{false};
      std::thread sender([&] {
        // Chunk sizes are written in hexadecimal: 10000 is 65,536 bytes, the same 0x10000 that the
        // loop adds to `sent`.
        const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
        while (sent < kOffered && !answered.load() && client.send(chunk)) sent += 0x10000;
      });
      answer = client.read_answer(20s);
      // Tells the sender to stop, so that it does not go on offering bytes after the answer.
      answered.store(true);
      // `sent` is a plain integer written by the sender; the join makes it fine to read below.
      sender.join();
    });
    EXPECT_EQ(status_of(answer), c.status) << c.name;
    // The sender must have been stopped by an answer or a failed send. Reaching the full figure
    // would mean that the server had swallowed the whole offer.
    EXPECT_LT(sent, kOffered) << c.name;
    // The admitted call is left out, since its body may be gathered up to the call cap before it
    // is refused. The other two must stay within 8 MiB.
    if (c.flat) {
      EXPECT_LT(growth, 8u * 1024) << c.name << ": " << growth << " KB";
    }
  }
}

// The server's end of a client's connection, found among this process's
// descriptors by its two ports; -1 when there is none.
int server_end_of(const RawClient& client, std::uint16_t port) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  // The client's own port, which the server's descriptor must show as its peer. It is kept in
  // network order and compared that way below.
  if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
  // The server runs in this process, so its sockets are listed here too. Descriptors that are no
  // IPv4 sockets drop out at the first test, and the listener drops out because it has no peer.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{}, remote{};
    socklen_t a = sizeof local, b = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) == 0 && local.sin_family == AF_INET &&
        ntohs(local.sin_port) == port && ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &b) == 0 &&
        remote.sin_port == mine.sin_port) {
      // Only the accepted connection gets here: the client's own descriptor has the same two ports
      // the other way round. The descriptor stays the server's and must not be closed by the
      // caller.
      return fd;
    }
  }
  return -1;
}

// A chunked body trickled byte by byte to routes anyone may call, each byte
// sent once the server has read the one before, so that its parser is handed
// the body as it grows ("0\r\n", then "0\r\n{"): each request is answered
// and the server serves on, in a build with assertions as well. The first
// request is the one the fuzzer found.
TEST_F(FramingTest, AChunkedBodyTrickledByteByByteIsAnsweredAndTheServerServesOn) {
  struct Case {
    std::string request;
    std::string status;
  };
  // Three of the bodies end in "0\r\n{", where the last chunk must be followed by a trailer line
  // or an empty one. The last row is well formed, so it gets as far as the route's own answer.
  const std::vector<Case> cases = {
      {"T 2 HTTP/1.1\r\nTransfer-Encoding:chunked\r\n\r\n0\r\n{", "421 Misdirected Request"},
      {"POST /webhooks/v1/x HTTP/1.1\r\n" + host_line() + "Transfer-Encoding: chunked\r\n\r\n0\r\n{",
       "400 Bad Request"},
      {"POST /client/v1/pair HTTP/1.1\r\n" + host_line() + "Transfer-Encoding: chunked\r\n\r\n0\r\n{",
       "400 Bad Request"},
      {"POST /client/v1/pair HTTP/1.1\r\n" + host_line() + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "404 Not Found"},
  };
  for (const auto& c : cases) {
    RawClient client(port());
    const int on = 1;
    // Without this the kernel may hold small writes back and join them, and the server would not
    // see single bytes.
    ASSERT_EQ(::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on), 0);
    // The head whole; then the body one byte at a time.
    const std::size_t body = c.request.find("\r\n\r\n") + 4;
    ASSERT_TRUE(client.send(c.request.substr(0, body)));
    // Found once the server has taken the connection.
    int server_end = -1;
    // The connect succeeds as soon as the kernel has finished the handshake, which can be before
    // the server has accepted, so the descriptor is looked for repeatedly for up to 10 seconds.
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         server_end < 0 && std::chrono::steady_clock::now() < until;) {
      server_end = server_end_of(client, port());
      if (server_end < 0) std::this_thread::yield();
    }
    ASSERT_GE(server_end, 0);
    for (std::size_t at = body; at < c.request.size(); ++at) {
      if (!client.send(c.request.substr(at, 1))) break;
      // Sent (acknowledged on loopback), then read off the server's socket:
      // the server took it before the next one comes. An answered request
      // leaves the rest unread.
      const auto until = std::chrono::steady_clock::now() + 10s;
      // Both start at 1 so that a value from an earlier byte is not carried over into this one's
      // wait.
      int unsent = 1, unread = 1;
      // Goes round while the byte is still unacknowledged on the client's side or still unread on
      // the server's. When both counts are 0, the server has taken the byte and the next may
      // follow.
      while (std::chrono::steady_clock::now() < until &&
             ((::ioctl(client.fd(), SIOCOUTQ, &unsent) == 0 && unsent > 0) ||
              (::ioctl(server_end, FIONREAD, &unread) == 0 && unread > 0))) {
        // Waits up to a millisecond for the client's socket to become readable, which paces the
        // loop. Readable means that an answer or a close has come, and then nobody may read the
        // rest.
        pollfd p{client.fd(), POLLIN, 0};
        if (::poll(&p, 1, 1) > 0) break;
      }
    }
    client.half_close();
    EXPECT_EQ(status_of(client.read_answer(20s)), c.status) << c.request;
  }
  // A new connection shows that the server as a whole is still there, not just that the last
  // request was answered.
  EXPECT_EQ(status_of(exchange("GET /health HTTP/1.1\r\n" + host_line() + "\r\n")), "200 OK");
}

// The method is found by a scan of the text, so an unknown one can be refused without building the
// values. Four million of them would take far more memory than the text.
TEST_F(FramingTest, ACallOfAMethodNobodyAnswersIsRefusedBeforeItsParamsAreRead) {
  std::string body = "{\"method\":\"nope\",\"params\":[";
  for (int i = 0; i < 4'000'000; ++i) body += "0,";
  body += "0]}";
  const std::string request = "POST /rpc HTTP/1.1\r\n" + host_line() + "x-qiv-token: " + token() +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string answer;
  const std::uint64_t growth = resident_growth_kb([&] {
    RawClient client(port());
    client.send(request);
    answer = client.read_answer(60s);
  });
  EXPECT_EQ(body_of(answer), "{\"ok\":false,\"error\":\"unknown method `nope`\"}");
  // The body itself is read (8 MB); its four million values are not built.
  EXPECT_LT(growth, body.size() / 1024 + 16u * 1024) << growth << " KB";
}

// A body the reader would refuse for its nesting says so, not that its
// method (which the scan could not reach) is unknown.
TEST_F(FramingTest, ACallThatNestsPastTheReadersDepthIsToldSo) {
  // `depth` counts the arrays inside params; the call's own object is one level more. 126 arrays
  // make 127 levels, which is allowed, and 127 make 128, which is refused.
  const auto answer_to = [&](int depth) {
    const std::string body =
        "{\"method\":\"nope\",\"params\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    return body_of(exchange("POST /rpc HTTP/1.1\r\n" + host_line() + "x-qiv-token: " + token() +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  };
  EXPECT_EQ(answer_to(126), "{\"ok\":false,\"error\":\"unknown method `nope`\"}");
  const std::string deep =
      "{\"ok\":false,\"error\":\"the call's body nests too deep: at most 127 arrays and objects one inside another\"}";
  EXPECT_EQ(answer_to(127), deep);
  // A body far past the limit gets the same words as one just past it, so the depth does not
  // exhaust the stack.
  EXPECT_EQ(answer_to(10'000), deep);
}

// The scan names a method only if the whole text is one well-formed object whose last "method" is
// a string. An error after the name still empties it, and a "method" inside params does not count.
TEST(RpcEnvelopeMethod, TableOfBodies) {
  struct Case {
    std::string body;
    std::string method;
  };
  const std::vector<Case> cases = {
      {R"({"method":"hello","params":{}})", "hello"},
      {R"( {"params":[1,{"method":"inner"}],"method":"hello"} )", "hello"},
      {R"({"method":"a","method":"b"})", "b"},
      {R"({"method":"a","method":1})", ""},
      {R"({"\u006dethod":"esc\u0061ped"})", "escaped"},
      {R"({"method":"hello"} x)", ""},
      {R"({"method":"hello",})", ""},
      {R"({"method":"hello","params":[1,]})", ""},
      {R"({"method":"hello","params":01})", ""},
      {R"({"method":"hello","params":"\x"})", ""},
      {R"({"method":"hello","params":-1.5e+3})", "hello"},
      {R"(["method","hello"])", ""},
      {"", ""},
      {"not json", ""},
      {"{\"method\":\"hello\",\"params\":" + std::string(127, '[') + std::string(127, ']') + "}", ""},
      {"{\"method\":\"hello\",\"params\":" + std::string(126, '[') + std::string(126, ']') + "}", "hello"},
  };
  for (const auto& c : cases) {
    const EnvelopeFacts facts = rpc_envelope_facts(c.body);
    EXPECT_EQ(facts.method, c.method) << c.body;
    // Too deep exactly when the reader refuses the text for its nesting.
    const auto parsed_whole = parse_json(c.body);
    // Ties the flag to the reader's own error, so the two limits cannot drift apart. The check
    // goes by the start of the message and depends on its wording.
    EXPECT_EQ(facts.too_deep, !parsed_whole && parsed_whole.error().message.starts_with("recursion limit")) << c.body;
    // Whenever the scan names a method, the reader takes the same text.
    if (!c.method.empty()) {
      auto parsed = parse_json(c.body);
      ASSERT_TRUE(parsed) << c.body;
      // The reader must see the same name, also where the key comes twice and the last one wins or
      // where the key is written with an escape.
      EXPECT_EQ((*parsed)["method"], c.method) << c.body;
    }
  }
}

// Call bodies of about 1 MiB in every shape that weighs differently: the
// weight the scan gives a text is never below what the value the reader
// builds holds of the heap, nor so far above it that bodies the reader
// could take are refused.
TEST(RpcEnvelopeWeight, TheBuiltValueIsWithinTheWeightOfEveryShape) {
  // The test needs a real count of heap bytes and is skipped where the counter cannot provide one.
  if (!qiv::testing::HeapPeak::available()) GTEST_SKIP() << "the heap is counted by AddressSanitizer";
  // Repeats `unit` until the text is at least `bytes` long and then drops the last character,
  // which for most shapes is a comma too many.
  const auto repeat = [](std::string_view unit, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) out += unit;
    out.pop_back();  // the last separator
    return out;
  };
  constexpr std::size_t kBytes = 1 << 20;
  std::string members;
  // The running number makes each key different, so the object really keeps as many members as the
  // text has.
  for (int i = 0; members.size() < kBytes; ++i) members += "\"key-number-" + std::to_string(i) + "-of-many\":" + std::to_string(i) + ",";
  members.pop_back();
  std::string small_objects;
  for (int i = 0; small_objects.size() < kBytes; ++i) small_objects += R"({"a":1,"b":"x"},)";
  small_objects.pop_back();
  struct Case {
    std::string name;
    std::string params;
  };
  // The row with escapes ends in an added "n": the helper has cut the last character off the final
  // \n and left a lone backslash, which would otherwise swallow the closing quote.
  const std::vector<Case> cases = {
      {"one long string", "\"" + std::string(kBytes, 'a') + "\""},
      {"one long string with escapes", "\"" + repeat("ab\\n", kBytes) + "n\""},
      {"ones", "[" + repeat("1,", kBytes) + "]"},
      {"floats", "[" + repeat("1.5,", kBytes) + "]"},
      {"empty arrays", "[" + repeat("[],", kBytes) + "]"},
      {"empty objects", "[" + repeat("{},", kBytes) + "]"},
      {"empty strings", "[" + repeat("\"\",", kBytes) + "]"},
      {"strings past the inline bytes", "[" + repeat("\"a string of twenty b\",", kBytes) + "]"},
      {"one object of many long keys", "{" + members + "}"},
      {"small objects", "[" + small_objects + "]"},
      {"nested arrays", "[" + repeat("[[[1]]],", kBytes) + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = R"({"method":"m","params":)" + c.params + "}";
    const EnvelopeFacts facts = rpc_envelope_facts(body);
    // An empty method would mean that the scan rejected the text, and its weight would then say
    // nothing about the shape.
    ASSERT_EQ(facts.method, "m");
    std::size_t held = 0;
    {
      qiv::testing::HeapPeak heap;
      auto parsed = parse_json(body);
      ASSERT_TRUE(parsed);
      // Read while `parsed` is still alive, so it is what the finished value holds and not the
      // peak during parsing. The body was allocated before the counter began.
      held = heap.now();
    }
    // The weight must be an upper bound, or a body could pass the limit and then take more memory
    // than it was let in for.
    EXPECT_LE(held, facts.weight);
    // For a value that holds 2 MiB the weight may be at most 12 MiB. A looser estimate would
    // refuse bodies the server could well take.
    EXPECT_LE(facts.weight, 6 * held);
  }
}

// Calls at the body cap through the server: a value that would weigh past
// its limit is refused with 413 before it is built, holding no more than
// twice the body at once, the body included; a long text of the same size
// and a lighter array are served.
class CallBodyWeightTest : public ::testing::Test, protected testing::ServedHost {
 protected:
  // The handler must be in the options before the host opens; it is what lets an accepted body be
  // seen in the answer.
  void SetUp() override {
    HostOptions options;
    options.dispatcher = method_dispatcher();
    options.routes.held_chat = [](Host&, std::string_view method, const Json& params,
                                  std::stop_token) -> std::optional<CallResult> {
      if (method != "take") return std::nullopt;
      // Answers with the length of a string or the number of elements, so a 200 with the right
      // number proves that the whole value was built and handed over.
      return CallResult(Json(params.is_string() ? params.get_ref<const std::string&>().size() : params.size()));
    };
    open(std::move(options));
    serve(AccessMode::with_one_time_token());
  }
};

TEST_F(CallBodyWeightTest, AValueTooHeavyForItsBodyIsRefusedBeforeItIsBuilt) {
  if (!qiv::testing::HeapPeak::available()) GTEST_SKIP() << "the heap is counted by AddressSanitizer";
  const std::string head = R"({"method":"take","params":)";
  // The params are followed by one closing brace, so a body that fills `room` ends 2 bytes under
  // the cap and is not refused for its size alone.
  const std::size_t room = kCallBodyCap - head.size() - 3;
  // Opens an array and repeats `unit` while it fits. The final comma is then overwritten with the
  // closing bracket, so the array stays valid and the length does not change.
  const auto filled = [&](std::string_view unit) {
    std::string params = "[";
    params.reserve(room + unit.size());
    while (params.size() + unit.size() < room) params += unit;
    params.back() = ']';
    return params;
  };
  struct Case {
    std::string name;
    std::string params;
    std::string status;
    std::string body;
  };
  // Two bytes shorter than `room`, for the quotes around it.
  const std::string text(room - 2, 't');
  std::string million_ones = "[";
  for (int i = 0; i < 1'000'000; ++i) million_ones += "1,";
  million_ones.back() = ']';
  // The text and the two dense arrays are nearly the same size, so only the weight of the value
  // separates the 200 from the 413. The million ones take about 2 MB and show that an array as
  // such is not refused.
  const std::vector<Case> cases = {
      {"a long text", "\"" + text + "\"", "200 OK", "{\"ok\":true,\"result\":" + std::to_string(text.size()) + "}"},
      {"sixteen million ones", filled("1,"), "413 Payload Too Large", "413 Payload Too Large"},
      {"ten million empty arrays", filled("[],"), "413 Payload Too Large", "413 Payload Too Large"},
      {"a million ones, within the weight", million_ones, "200 OK", "{\"ok\":true,\"result\":1000000}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = head + c.params + "}";
    ASSERT_LE(body.size(), kCallBodyCap);
    // Built before the counting starts, since this copy of the body belongs to the test and would
    // count against the server.
    const std::string request = "POST /rpc HTTP/1.1\r\n" + host_line() + "x-qiv-token: " +
                                server->access_mode().one_time_token + "\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string answer;
    std::size_t peak = 0;
    {
      RawClient client(port());
      // The request is the client's; the count starts once it is made.
      qiv::testing::HeapPeak heap;
      client.send(request);
      answer = client.read_answer(120s);
      peak = heap.bytes();
    }
    EXPECT_EQ(status_of(answer), c.status);
    EXPECT_EQ(body_of(answer), c.body);
    // The bound is for refusals: the server may hold the body and about as much again, but not the
    // value. A served call is free to build its value, so its peak is not checked.
    if (c.status != "200 OK") {
      EXPECT_LE(peak, 2 * kCallBodyCap) << peak;
    }
  }
}

// A webhook takes its permit on the head and keeps it while its body is awaited, so nine heads
// without bodies are enough to pass the limit of eight.
TEST_F(FramingTest, WebhooksPastEightInFlightGet429BeforeTheirBody) {
  std::vector<std::unique_ptr<RawClient>> hooks;
  // Two bytes are announced and held back, which keeps the admitted requests waiting for as long
  // as the test needs.
  const std::string head = "POST /webhooks/v1/w HTTP/1.1\r\n" + host_line() + "Content-Length: 2\r\n\r\n";
  for (int i = 0; i < 9; ++i) {
    hooks.push_back(std::make_unique<RawClient>(port()));
    hooks.back()->send(head);
  }
  // Eight hold their permits waiting for their bodies; one is refused.
  int refused = -1;
  std::vector<pollfd> fds;
  for (const auto& h : hooks) fds.push_back(pollfd{h->fd(), POLLIN, 0});
  // Which of the nine is refused depends on the order the server takes them in, so the test waits
  // for the one that can be read. The others have no answer yet and stay silent.
  if (::poll(fds.data(), fds.size(), 30'000) > 0) {
    for (int i = 0; i < 9; ++i) {
      if (fds[i].revents & POLLIN) refused = i;
    }
  }
  ASSERT_GE(refused, 0);
  const std::string answer = hooks[refused]->read_until_close();
  EXPECT_EQ(status_of(answer), "429 Too Many Requests");
  EXPECT_NE(answer.find("\r\nRetry-After: 1\r\n"), std::string::npos);
  EXPECT_EQ(body_of(answer), "{\"error\":\"webhook traffic limit reached\",\"retry_after_secs\":1}");
  // The other eight get their bodies now. Their 401 shows that they were admitted and went on to
  // the check of the signature, where there is no such endpoint.
  for (int i = 0; i < 9; ++i) {
    if (i == refused) continue;
    hooks[i]->send("{}");
    EXPECT_EQ(status_of(hooks[i]->read_answer()), "401 Unauthorized");
  }
}

// The one-time token trusts only this computer: a peer from the network
// is refused even when it writes the loopback Host header.
// A program the runtime starts inherits none of the server's sockets: not
// the listener (the port would stay bound once the server ended) and not a
// connection (one the server closed would stay open to its client).
TEST_F(FramingTest, TheListenerAndEveryConnectionAreClosedOnExec) {
  // The connection is answered and kept open, so the server's end of it is sure to exist while the
  // descriptors are gone through.
  RawClient client(port());
  client.send("GET /health HTTP/1.1\r\n" + host_line() + "\r\n");
  ASSERT_EQ(status_of(client.read_answer()), "200 OK");
  std::size_t servers = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Keeps the sockets whose local port is the server's. The client's own end has another local
    // port and is passed over, so its flags play no part.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port()) {
      continue;
    }
    ++servers;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  // Without a lower bound the test would also pass if the search had found nothing.
  EXPECT_GE(servers, 2u) << "the listener and the connection were found";
}

// The server listens on all interfaces here, so the test can reach it through the machine's own
// outside address and appear as a peer that is not loopback.
TEST(OneTimeTokenPeer, ANonLoopbackPeerGets421) {
  testing::ServedHost served;
  served.open();
  served.serve(AccessMode::with_one_time_token(), {}, "0.0.0.0:0");
  // A local address that is not loopback, if the machine has one.
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  // A UDP connect sends no packet. It only makes the kernel choose a route and a local address,
  // which is then read back with getsockname.
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &out.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // No route, or a loopback or empty address, means that the case cannot be set up on this
  // machine, and the test is skipped.
  const bool routed = ::connect(probe, reinterpret_cast<sockaddr*>(&out), sizeof out) == 0 &&
                      ::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
                      local.sin_addr.s_addr != htonl(INADDR_LOOPBACK) && local.sin_addr.s_addr != 0;
  ::close(probe);
  if (!routed) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The machine's own address now becomes the destination, with the server's port. The kernel
  // picks the same address as the source, so the peer the server sees is not loopback.
  local.sin_port = htons(served.port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  // The Host line is the one that works over loopback, so the refusal can only come from the
  // peer's address.
  const std::string request = "GET /health HTTP/1.1\r\n" + served.host_line() + "\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  // Collects the answer until the server closes or an error ends the loop, so it relies on the
  // refusal closing the connection.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(status_of(answer), "421 Misdirected Request");
  EXPECT_EQ(body_of(answer), "wrong host");
  // The same request over loopback is served.
  EXPECT_EQ(status_of(served.exchange(request)), "200 OK");
}

// The time is passed in, so the test moves the clock by itself and does not have to sleep.
TEST(WebhookAdmission, SixteenAtOnceThenEightPerSecond) {
  const auto t0 = WebhookAdmission::Clock::now();
  WebhookAdmission admission(t0);
  // The permits are dropped at once, so the limit of eight in flight does not interfere and only
  // the 16 tokens are used up.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(admission.admit(t0)) << i;
  EXPECT_FALSE(admission.admit(t0));
  // At eight per second, 125 ms bring back exactly one token, which this call takes; the next at
  // the same moment finds none.
  EXPECT_TRUE(admission.admit(t0 + 125ms));
  EXPECT_FALSE(admission.admit(t0 + 125ms));
  // Eight held permits refuse the next even with tokens to spare.
  WebhookAdmission held(t0);
  std::vector<WebhookAdmission::Permit> permits;
  // The permits are kept in the vector this time. Eight of the 16 tokens are spent, so the refusal
  // that follows comes from the permits and not from the rate.
  for (int i = 0; i < 8; ++i) permits.push_back(*held.admit(t0));
  EXPECT_FALSE(held.admit(t0));
  // Destroying a permit gives its place back, and the next call is admitted without any time
  // having passed.
  permits.pop_back();
  EXPECT_TRUE(held.admit(t0));
}

}  // namespace
}  // namespace qiv::ui
