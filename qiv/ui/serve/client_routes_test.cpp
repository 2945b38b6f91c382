// The device routes that hand their work to the client services: result
// downloads, numbered changes, the hello's next counter, and the agents and
// models views. The services are doubles; the server and its sockets are
// real.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "qiv/model/backends/ollama.hpp"
#include "qiv/model/factory.hpp"
#include "qiv/sdk/runtime.hpp"
#include "qiv/testing/fake_ollama_service.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/ui/resources/services.hpp"
#include "qiv/ui/serve/device_routes.hpp"
#include "qiv/ui/serve/serve_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
using testing::body_of;
using testing::RawClient;
using testing::status_of;

// Gives "" for an empty body, text that is not JSON, a value that is not an object, or an object
// without "code". A connection closed unanswered therefore shows up as a plain mismatch in the
// caller's EXPECT_EQ.
std::string client_routes_code_of(const std::string& answer) {
  auto parsed = parse_json(body_of(answer));
  return parsed && parsed->is_object() && parsed->contains("code") ? (*parsed)["code"].get<std::string>() : "";
}

// Reads that wait until the test lets them go.
class ReadGate {
 public:
  // Called by a service double on the server's side. The arrival is counted and announced before
  // the caller blocks, so waiting() sees it. The condition variable releases the mutex while it
  // sleeps, which lets several readers stand here at once.
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // True once at least n readers have arrived. It gives up after 10 seconds and returns false, so
  // a request that never reaches the double fails the test instead of hanging it.
  bool waiting(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }
  // Opens the gate for good: open_ is never set back, so readers that arrive later pass straight
  // through wait(). A test that needs readers held again needs a new gate.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Arrivals so far, not readers blocked now; it is never lowered, even after open().
  int waiting_ = 0;
  bool open_ = false;
};

// Fixture for the device routes over real sockets. Tests put their doubles into `device` before
// start(), and those doubles capture test locals by reference, so a test can change what they
// answer between two requests.
class ClientRoutesTest : public ::testing::Test, protected testing::ServedHost {
 protected:
  std::shared_ptr<AccessFile> access;
  std::string credential;  // a paired device's

  // The order matters: pair_device() goes through `access`, which serve_access() hands out, and
  // `credential` is valid only for this access file.
  void start() {
    open();
    access = serve_access(true);
    credential = pair_device("Pixel");
  }
  // Pairs through the access file directly, not through the HTTP pairing route. The code is
  // created and redeemed at once, well within its 600 seconds. Each step is unwrapped with
  // value(), so a failed pairing throws and ends the test here instead of passing on an empty
  // token.
  std::string pair_device(const std::string& name) {
    const auto code =
        access->create_pairing_code("Phone", 600s, 3600s, std::nullopt, CredentialScope::external_client).value();
    return access->redeem_pairing_code_told(code, name, true).value().issued.value().token;
  }
  std::string bearer(const std::string& secret) const { return "Authorization: Bearer " + secret + "\r\n"; }
  // Builds only the request head. Each entry in `headers` must end in CRLF, as bearer() does,
  // because the Content-Length line follows directly. The length is announced apart from any body,
  // so a test can promise bytes and never send them.
  std::string head(std::string method, std::string path, std::string headers, std::size_t length = 0) {
    return method + " " + path + " HTTP/1.1\r\n" + host_line() + headers +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  }
  std::string get(std::string path, std::string headers) { return exchange(head("GET", path, headers)); }
  // The announced length is the body's size in bytes, which for UTF-8 text can be more than its
  // characters.
  std::string post(std::string path, std::string headers, const std::string& body) {
    return exchange(head("POST", path, headers, body.size()) + body);
  }
};

// ---- downloads ----

TEST(ResultDownloadPath, OnlyTwoPlainSegmentsAreADownload) {
  struct Case {
    std::string path;
    std::optional<std::pair<std::string, std::string>> ids;
  };
  // Percent escapes come back undecoded: "c%2F1" stays as written, so an escaped slash never
  // splits a segment. An empty id, an extra segment on either side of "results", or a different
  // prefix gives no ids.
  for (const auto& c : std::vector<Case>{
           {"/client/v1/chats/c1/results/r1", std::pair{"c1", "r1"}},
           {"/client/v1/chats/c%2F1/results/r%2F1", std::pair{"c%2F1", "r%2F1"}},
           {"/client/v1/chats/c1/results/", std::nullopt},
           {"/client/v1/chats//results/r1", std::nullopt},
           {"/client/v1/chats/c1/x/results/r1", std::nullopt},
           {"/client/v1/chats/c1/results/r1/more", std::nullopt},
           {"/client/v1/chats/c1", std::nullopt},
           {"/client/v1/chat/c1/results/r1", std::nullopt},
       }) {
    const auto ids = result_download_path(c.path);
    // An ASSERT because the lines below dereference c.ids: if the path gave ids where none were
    // expected, going on would read an empty optional.
    ASSERT_EQ(ids.has_value(), c.ids.has_value()) << c.path;
    if (ids) {
      EXPECT_EQ(ids->first, c.ids->first) << c.path;
      EXPECT_EQ(ids->second, c.ids->second) << c.path;
    }
  }
}

TEST(ResultNames, SafeNameAndContentType) {
  struct Case {
    std::string stored;
    std::string kind;
    std::string safe;
    std::string type;
  };
  // The name keeps letters, digits, inner spaces and dots. Quotes, slashes, CR, LF and non-ASCII
  // bytes are dropped, so it stays inside its quoted header value; spaces and dots at the ends go
  // too, and an empty outcome becomes "result". A known extension decides the type whatever its
  // case, so "Report final.PDF" is a PDF although its kind is "text". Otherwise the kind decides:
  // "notes" is plain text as "source" but application/octet-stream as "image".
  for (const auto& c : std::vector<Case>{
           {"Report (final).PDF", "text", "Report final.PDF", "application/pdf"},
           {"..", "text", "result", "text/plain; charset=utf-8"},
           {"???", "text", "result", "text/plain; charset=utf-8"},
           {"r\xC3\xA9sum\xC3\xA9.md", "other", "rsum.md", "text/plain; charset=utf-8"},
           {"data.tar.gz", "json", "data.tar.gz", "application/json"},
           {"notes.", "source", "notes", "text/plain; charset=utf-8"},
           {"notes.", "image", "notes", "application/octet-stream"},
           {" .a\"b\\c/d\r\ne. ", "text", "abcde", "text/plain; charset=utf-8"},
           {"table.CSV", "text", "table.CSV", "text/csv; charset=utf-8"},
           {"page.htm", "x", "page.htm", "text/html; charset=utf-8"},
           {"photo.JPEG", "x", "photo.JPEG", "image/jpeg"},
           {"a.webp", "x", "a.webp", "image/webp"},
           {"bundle.zip", "x", "bundle.zip", "application/zip"},
           {"plain", "json", "plain", "application/json"},
       }) {
    const std::string safe = result_file_name_sanitize(c.stored);
    EXPECT_EQ(safe, c.safe) << c.stored;
    EXPECT_EQ(result_content_type(c.kind, safe), c.type) << c.stored;
  }
  // The name is cut at 120 characters: 300 go in and 120 come out.
  EXPECT_EQ(result_file_name_sanitize(std::string(300, 'a')), std::string(120, 'a'));
  // The cut counts kept characters only, then the trailing dots go.
  EXPECT_EQ(result_file_name_sanitize("\xC3\xA9" + std::string(119, 'b') + ". z"), std::string(119, 'b'));
}

TEST_F(ClientRoutesTest, ADownloadAnswersTheFileOrItsRefusal) {
  struct Asked {
    std::string chat, result;
    std::uint64_t limit = 0;
  };
  std::mutex mutex;
  std::vector<Asked> asked;
  // The ids choose the outcome, so each request below picks its answer by its path. The calls are
  // recorded under a lock because the double runs on the server's side, not in the test's own
  // thread.
  device.client.result_read = [&](Host&, std::string_view chat, std::string_view result,
                                  std::uint64_t limit) -> std::expected<ResultFile, ResultReadError> {
    {
      std::lock_guard lock(mutex);
      asked.push_back({std::string(chat), std::string(result), limit});
    }
    if (chat == "gone") return std::unexpected(ResultReadError{ResultReadFailure::ChatMissing, {}});
    if (result == "gone") return std::unexpected(ResultReadError{ResultReadFailure::ResultMissing, {}});
    if (result == "broken") return std::unexpected(ResultReadError{ResultReadFailure::Store, "disk: no space"});
    // "whole" is exactly 50 MiB (50 x 1024 x 1024 = 52,428,800) and "over" is one byte more. The
    // size is compared with the limit the route passed in, so the route's own number decides which
    // of them is refused.
    const std::uint64_t size = result == "whole" ? 52'428'800 : result == "over" ? 52'428'801 : 5;
    if (size > limit) return std::unexpected(ResultReadError{ResultReadFailure::TooLarge, {}});
    return ResultFile{"Report (final).PDF", "text", std::string(size, 'x')};
  };
  start();
  qiv::testing::LogCapture log("error");

  const std::string ok = get("/client/v1/chats/c1/results/r1", bearer(credential));
  EXPECT_EQ(status_of(ok), "200 OK") << ok;
  EXPECT_NE(ok.find("\r\nContent-Type: application/pdf\r\n"), std::string::npos) << ok;
  EXPECT_NE(ok.find("\r\nContent-Disposition: attachment; filename=\"Report final.PDF\"\r\n"), std::string::npos);
  EXPECT_EQ(body_of(ok), "xxxxx");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].limit, 52'428'800u);

  // The service receives the ids exactly as the path spells them, escapes included.
  EXPECT_EQ(status_of(get("/client/v1/chats/c%2F1/results/r%2F1", bearer(credential))), "200 OK");
  EXPECT_EQ(asked.back().chat, "c%2F1");
  EXPECT_EQ(asked.back().result, "r%2F1");

  // A result of exactly the limit is still served whole. "Connection: close" makes the server end
  // the connection after the answer, which is what read_until_close() waits for.
  RawClient big(port());
  big.send(head("GET", "/client/v1/chats/c1/results/whole", bearer(credential) + "Connection: close\r\n"));
  const std::string whole = big.read_until_close();
  EXPECT_EQ(status_of(whole), "200 OK");
  EXPECT_EQ(body_of(whole).size(), 52'428'800u);

  struct Refusal {
    std::string path;
    std::string status;
    std::string body;
  };
  // A missing chat and a missing result give the same 404 and the same words, so the device cannot
  // tell which one was gone.
  for (const auto& c : std::vector<Refusal>{
           {"/client/v1/chats/c1/results/over", "413 Content Too Large",
            R"({"code":"result_too_large","display":"This result is too large to open on this device."})"},
           {"/client/v1/chats/gone/results/r1", "404 Not Found",
            R"({"code":"result_missing","display":"That result is no longer available."})"},
           {"/client/v1/chats/c1/results/gone", "404 Not Found",
            R"({"code":"result_missing","display":"That result is no longer available."})"},
           {"/client/v1/chats/c1/results/broken", "500 Internal Server Error",
            R"({"code":"result_unavailable","display":"That result could not be opened. Try again."})"},
       }) {
    const std::string answer = get(c.path, bearer(credential));
    EXPECT_EQ(status_of(answer), c.status) << c.path;
    EXPECT_EQ(body_of(answer), c.body) << c.path;
  }
  // The store's own message goes to the log and not to the device, whose body for "broken" carries
  // general words only. Equal find and rfind mean the line was logged once: the missing and
  // too-large refusals above write no such error.
  const std::string logged = log.text();
  EXPECT_NE(logged.find("could not read client result: disk: no space"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("could not read client result"), logged.rfind("could not read client result")) << logged;

  // Not downloads: the chat view, whose service this build lacks.
  const std::size_t reads = asked.size();
  for (const char* path : {"/client/v1/chats/c1/results/", "/client/v1/chats//results/r1",
                           "/client/v1/chats/c1/x/results/r1"}) {
    EXPECT_EQ(get(path, bearer(credential)), "") << path;
  }
  // An unchanged count shows that none of the three paths reached the download service.
  EXPECT_EQ(asked.size(), reads);
}

TEST_F(ClientRoutesTest, FourDownloadsAtOnceAndTheFifthIsBusy) {
  ReadGate gate;
  device.client.result_read = [&](Host&, std::string_view, std::string_view result,
                                  std::uint64_t) -> std::expected<ResultFile, ResultReadError> {
    if (result == "held") gate.wait();
    return ResultFile{"a.txt", "text", "done"};
  };
  start();
  // The clients stay in this vector so that their connections remain open while their reads are
  // held; a client destroyed in the loop would take its connection with it.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawClient>(port()));
    held.back()->send(head("GET", "/client/v1/chats/c1/results/held", bearer(credential)));
  }
  // The next request may only go out once all four reads are inside the double. Sent earlier, it
  // could take a permit itself and be answered 200 instead of 429.
  ASSERT_TRUE(gate.waiting(4));

  const std::string busy = get("/client/v1/chats/c1/results/r1", bearer(credential));
  EXPECT_EQ(status_of(busy), "429 Too Many Requests");
  EXPECT_EQ(body_of(busy), R"({"code":"result_busy","display":"Another result is opening. Try again."})");
  // The credential is checked before the permits.
  for (const std::string& headers : {std::string(), bearer("qivs_revoked")}) {
    const std::string refused = get("/client/v1/chats/c1/results/r1", headers);
    EXPECT_EQ(status_of(refused), "401 Unauthorized");
    EXPECT_EQ(client_routes_code_of(refused), "signed_out");
  }

  // The gate stays open from here on, and the retries below ask for "r1", which does not wait at
  // the gate anyway.
  gate.open();
  EXPECT_EQ(body_of(held[0]->read_answer()), "done");
  // Its permit goes back once its answer is written.
  EXPECT_TRUE(testing::eventually(
      [&] { return status_of(get("/client/v1/chats/c1/results/r1", bearer(credential))) == "200 OK"; }, 5s));
  // The other three answers are read only now. They were held, not refused, and each still arrives
  // complete.
  for (int i = 1; i < 4; ++i) EXPECT_EQ(body_of(held[i]->read_answer()), "done");
}

TEST_F(ClientRoutesTest, AnAnswerThatCannotBeWrittenGivesItsPermitBack) {
  std::atomic<int> reads{0};
  ReadGate gate;
  device.client.result_read = [&](Host&, std::string_view, std::string_view result,
                                  std::uint64_t) -> std::expected<ResultFile, ResultReadError> {
    // Counted before the gate, so the test can tell that a request has reached its read, and
    // therefore holds a permit, before it breaks the connection.
    ++reads;
    if (result == "held") gate.wait();
    // "big" is 16 MiB (16 << 20 = 16,777,216 bytes), so that the client, which reads none of it,
    // is reset with the answer still unwritten. Other results are 4 bytes.
    return ResultFile{"big.bin", "binary", std::string(result == "big" ? 16u << 20 : 4u, 'x')};
  };
  start();
  for (int i = 0; i < 4; ++i) {
    RawClient gone(port());
    gone.send(head("GET", "/client/v1/chats/c1/results/big", bearer(credential)));
    // Waits for this client's own read, the (i + 1)th, before resetting. A reset that came sooner
    // could end the request before it had taken a permit, and the test would then prove nothing
    // about giving one back.
    ASSERT_TRUE(testing::eventually([&] { return reads.load() == i + 1; }, 10s));
    // Reset, not a clean close: the server's write of 16 MiB fails.
    ::linger abort{1, 0};
    ::setsockopt(gone.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    // With lingering on and a timeout of zero, close() discards what is pending and sends a reset,
    // so the option has to be set before this call.
    gone.close();
  }
  // Each failed connection is gone, and its answer with it.
  ASSERT_TRUE(testing::eventually([&] { return server->load().connections == 0; }, 10s));
  // Every permit is back: four downloads are taken at once.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawClient>(port()));
    held.back()->send(head("GET", "/client/v1/chats/c1/results/held", bearer(credential)));
  }
  // One lost permit would be enough to fail here: a request would be answered 429 without reaching
  // the double, the count would stop below 4, and waiting() would time out.
  EXPECT_TRUE(gate.waiting(4));
  gate.open();
  for (auto& client : held) EXPECT_EQ(status_of(client->read_answer()), "200 OK");
}

// ---- mutations ----

std::string sha256sum_of(const std::string& text) {
  // An independent digest to hold input_digest_of() against. The text travels as the shell's $0,
  // so quotes and backslashes in it are not interpreted, and printf '%s' adds no newline, which
  // would change the hash. The tool prints 64 hex digits and then a file name, which is cut off.
  auto r = qiv::testing::run_program("/bin/sh", {"-c", "printf '%s' \"$0\" | sha256sum", text});
  return r.out.substr(0, 64);
}

TEST(InputDigest, IsTheSha256OfTheTextAsWrittenInRequestOrder) {
  const std::string text = R"({"b":1,"a":[true,null]})";
  const Json input = parse_json(text).value();
  EXPECT_EQ(print_json(input), text);
  EXPECT_EQ(input_digest_of(input), sha256sum_of(text));
  // Member order is part of the digest: the same members in another order hash differently. The
  // JSON type must therefore keep members as they were sent and not sort them.
  EXPECT_NE(input_digest_of(parse_json(R"({"a":[true,null],"b":1})").value()), input_digest_of(input));
  // The golden texts devices compute the same digest over.
  struct Case {
    std::string sent;
    std::string canonical;
  };
  for (const auto& c : std::vector<Case>{
           {"{ \"x\" : 3.0 , \"y\" : 18446744073709551616 }", R"({"x":3.0,"y":1.8446744073709552e19})"},
           {R"({"n":-7,"u":18446744073709551615,"f":0.5,"e":1E2})", R"({"n":-7,"u":18446744073709551615,"f":0.5,"e":100.0})"},
           {R"({"s":"a\/b\u00e9\u0001\n\"\\"})", "{\"s\":\"a/b\xC3\xA9\\u0001\\n\\\"\\\\\"}"},
       }) {
    const Json value = parse_json(c.sent).value();
    EXPECT_EQ(print_json(value), c.canonical) << c.sent;
    EXPECT_EQ(input_digest_of(value), sha256sum_of(c.canonical)) << c.sent;
  }
}

// Fixture for numbered changes. Its double records what reached the service and returns `answer`,
// so a test sets `answer`, sends a change, and then checks both the HTTP reply and the recorded
// request.
class MutationRoutesTest : public ClientRoutesTest {
 protected:
  struct Submitted {
    std::string device_key;
    MutationRequest request;
  };
  std::mutex mutex;
  std::vector<Submitted> submitted;
  // What the service says next. The default has no resource id, and tests replace it between
  // requests.
  std::expected<MutationReceipt, MutationRefusal> answer =
      MutationReceipt{std::nullopt, "r-1", "accepted", "2026-12-28T08:00:00Z", "Accepted"};

  void SetUp() override {
    // Installed before start(), as in the other tests. The key and the request are copied into
    // `submitted`, so they outlive the call.
    device.client.mutation_submit = [this](Host&, std::string_view key, const MutationRequest& request,
                                           std::stop_token) {
      std::lock_guard lock(mutex);
      submitted.push_back({std::string(key), request});
      return answer;
    };
    start();
  }

  // A change with the right epoch and digest unless a test alters them.
  Json change(const std::string& counter = "1", const Json& input = Json{{"text", "hi"}}) {
    // The epoch comes from `credential`, so this works only after SetUp() has paired. The digest
    // is taken from `input` at this moment: a test that edits "input" afterwards has a digest that
    // no longer fits, unless it computes a new one.
    return Json{{"epoch", mutation_epoch_of(credential)}, {"counter", counter},   {"operation", "chat.send"},
                {"target", "chat-1"},                     {"inputDigest", input_digest_of(input)}, {"input", input}};
  }
  std::string send(const std::string& body, const std::string& secret) {
    return post("/client/v1/mutations", bearer(secret), body);
  }
};

TEST_F(MutationRoutesTest, ChecksComeInOrderBeforeTheServiceIsAsked) {
  // Without a live credential the body is not even waited for.
  RawClient unread(port());
  // Promises 1000 bytes and sends none. An answer within 5 seconds shows that the credential is
  // judged from the head alone.
  unread.send(head("POST", "/client/v1/mutations", {}, 1000));
  const std::string signed_out_answer = unread.read_answer(5s);
  EXPECT_EQ(status_of(signed_out_answer), "401 Unauthorized");
  EXPECT_EQ(client_routes_code_of(signed_out_answer), "signed_out");

  const std::string other = pair_device("Tablet");
  // Wrong in two ways, with another device's epoch and a counter that is no number. The table
  // expects "mutation_epoch", so the epoch is compared before anything objects to the counter.
  Json old_epoch = change("not a counter");
  old_epoch["epoch"] = mutation_epoch_of(other);
  Json upper = change();
  std::string digest = upper["inputDigest"];
  // The cast to unsigned char is needed because toupper() is undefined for negative char values.
  // The digest keeps its value but not its spelling, and is refused: it is compared as lowercase
  // text.
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["inputDigest"] = digest;
  // The input lists b before a, while the digest is made for a before b. The content is equal, yet
  // the change is refused, because the digest follows the order sent.
  Json reordered = change("1", Json{{"b", 1}, {"a", Json::array({true, nullptr})}});
  reordered["inputDigest"] = input_digest_of(Json{{"a", Json::array({true, nullptr})}, {"b", 1}});
  Json without_input = change();
  without_input.erase("input");
  // The counter must be text; the JSON number 1 makes the whole change unreadable.
  Json numeric_counter = change();
  numeric_counter["counter"] = 1;

  struct Case {
    std::string body;
    std::string secret;
    std::string status;
    std::string code;
  };
  const std::string invalid = "That change could not be read. Update this device and try again.";
  // The rows follow the order of the checks. "not json" without a credential gets 401 and not 400,
  // so the credential comes before parsing. Then the form is checked, where trailing text after
  // the object and a repeated member are both refused, then the epoch, then the digest.
  for (const auto& c : std::vector<Case>{
           {"not json", "", "401 Unauthorized", "signed_out"},
           {print_json(change()), "qivs_not_live", "401 Unauthorized", "signed_out"},
           {print_json(without_input), credential, "400 Bad Request", "invalid_request"},
           {print_json(numeric_counter), credential, "400 Bad Request", "invalid_request"},
           {print_json(change()) + " {}", credential, "400 Bad Request", "invalid_request"},
           {R"({"epoch":"a","epoch":"b","counter":"1","operation":"o","target":"t","inputDigest":"d","input":1})",
            credential, "400 Bad Request", "invalid_request"},
           {print_json(old_epoch), credential, "409 Conflict", "mutation_epoch"},
           {print_json(upper), credential, "400 Bad Request", "input_digest"},
           {print_json(reordered), credential, "400 Bad Request", "input_digest"},
       }) {
    const std::string got = send(c.body, c.secret);
    EXPECT_EQ(status_of(got), c.status) << c.body;
    EXPECT_EQ(client_routes_code_of(got), c.code) << c.body;
  }
  // None of the refusals above let a change through to the service.
  EXPECT_TRUE(submitted.empty());
  EXPECT_EQ(body_of(send(print_json(without_input), credential)),
            R"({"code":"invalid_request","display":")" + invalid + "\"}");
}

TEST_F(MutationRoutesTest, AReadChangeReachesTheServiceAndItsReceiptTheDevice) {
  // The route passes "+7" on as it stands, so judging a counter's form is left to the service. A
  // member it does not know, here "note", is ignored and does not touch the digest, which covers
  // only "input".
  Json extra = change("+7", Json{{"b", 1}, {"a", Json::array({true, nullptr})}});
  extra["note"] = "ignored";
  ASSERT_EQ(print_json(extra["input"]), R"({"b":1,"a":[true,null]})");
  EXPECT_EQ(extra["inputDigest"], sha256sum_of(R"({"b":1,"a":[true,null]})"));
  const std::string got = send(print_json(extra), credential);
  EXPECT_EQ(status_of(got), "200 OK") << got;
  // The default receipt has no resource id, and the member is left out entirely rather than sent
  // as null. The second receipt below has one, and it comes first.
  EXPECT_EQ(body_of(got), R"({"id":"r-1","status":"accepted","acceptedAt":"2026-12-28T08:00:00Z","display":"Accepted"})");
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0].device_key, device_key_of(credential));
  EXPECT_EQ(submitted[0].request.counter, "+7");
  EXPECT_EQ(submitted[0].request.operation, "chat.send");
  EXPECT_EQ(submitted[0].request.target, "chat-1");
  EXPECT_EQ(print_json(submitted[0].request.input), R"({"b":1,"a":[true,null]})");

  // The array form of the six values reads alike.
  const Json c = change("2");
  answer = MutationReceipt{"chat-9", "r-2", "completed", "2026-12-28T08:00:00.5Z", "Sent"};
  // In the array form position replaces the names, so the six values must stand in exactly this
  // order.
  const Json array = Json::array({c["epoch"], c["counter"], c["operation"], c["target"], c["inputDigest"], c["input"]});
  EXPECT_EQ(body_of(send(print_json(array), credential)),
            R"({"resourceId":"chat-9","id":"r-2","status":"completed","acceptedAt":"2026-12-28T08:00:00.5Z","display":"Sent"})");
}

TEST_F(MutationRoutesTest, EachRefusalHasItsStatusCodeAndWords) {
  struct Case {
    MutationRefusalKind kind;
    std::string status;
    std::string code;
    std::string display;
  };
  qiv::testing::LogCapture log("error");
  // Each kind the service can return maps to one status, code and sentence. Only the internal
  // failure becomes a 503, and its words ask for the same request again, because the outcome is
  // unknown to the device.
  for (const auto& c : std::vector<Case>{
           {MutationRefusalKind::invalid_counter, "400 Bad Request", "invalid_counter",
            "Pair this device again before sending more changes."},
           {MutationRefusalKind::counter_conflict, "409 Conflict", "counter_conflict",
            "This change conflicts with an earlier one. Refresh before trying again."},
           {MutationRefusalKind::counter_gap, "409 Conflict", "counter_gap",
            "A previous change is still settling. Refresh before trying again."},
           {MutationRefusalKind::already_applied, "409 Conflict", "already_applied",
            "That change was already accepted. Refreshing will show its result."},
           {MutationRefusalKind::unsupported_operation, "400 Bad Request", "unsupported_operation",
            "Update this device before using that action."},
           {MutationRefusalKind::model_unavailable, "409 Conflict", "model_unavailable",
            "That model is no longer available here. Choose another one."},
           {MutationRefusalKind::chat_busy, "409 Conflict", "chat_busy",
            "Wait for this reply to finish before changing the model."},
           {MutationRefusalKind::internal, "503 Service Unavailable", "mutation_unavailable",
            "Could not confirm this change. Retry the same request."},
       }) {
    // Every case carries the same internal detail, and the exact body comparison below proves that
    // it never reaches the device.
    answer = std::unexpected(MutationRefusal{c.kind, "store: database is locked"});
    const std::string got = send(print_json(change()), credential);
    EXPECT_EQ(status_of(got), c.status) << c.code;
    EXPECT_EQ(body_of(got), R"({"code":")" + c.code + R"(","display":")" + c.display + "\"}");
  }
  // Eight refusals but one logged line: only the internal kind reports its detail, while the
  // others are answered without an error entry.
  const std::string logged = log.text();
  EXPECT_NE(logged.find("could not retain the client change"), std::string::npos) << logged;
  EXPECT_NE(logged.find("store: database is locked"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("could not retain the client change"), logged.rfind("could not retain the client change"));
}

TEST_F(ClientRoutesTest, WithoutTheServicesTheirRoutesCloseUnanswered) {
  start();
  // No double is installed here, so the route has no service to ask. The connection closes without
  // a byte and the exchange returns an empty string.
  EXPECT_EQ(post("/client/v1/mutations", bearer(credential), "{}"), "");
  EXPECT_EQ(get("/client/v1/chats/c1/results/r1", bearer(credential)), "");
  const Json hello = parse_json(body_of(get("/client/v1/hello", bearer(credential)))).value();
  // The hello does not depend on these services: with no mark reader it still answers, and
  // counting starts at "1".
  EXPECT_EQ(hello["nextMutationCounter"], "1");
}

TEST_F(ClientRoutesTest, TheHelloCountsOnFromTheHighWaterMark) {
  std::uint64_t mark = 7;
  bool unreadable = false;
  std::vector<std::pair<std::string, std::string>> asked;
  // Reads `mark` and `unreadable` by reference, so each hello below sees the values set just
  // before it.
  device.client.mutation_highwater_read = [&](store::Store&, std::string_view key,
                                              std::string_view epoch) -> std::expected<std::uint64_t, UiError> {
    asked.emplace_back(key, epoch);
    if (unreadable) return std::unexpected(ui_refusal("the store is closed"));
    return mark;
  };
  start();
  auto next = [&] {
    return parse_json(body_of(get("/client/v1/hello", bearer(credential)))).value()["nextMutationCounter"];
  };
  // The next counter is the mark plus one, so 7 gives "8" and 0 gives "1". At the largest 64-bit
  // value it stays there, since adding one would wrap round to 0.
  EXPECT_EQ(next(), "8");
  mark = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(next(), "18446744073709551615");
  mark = 0;
  EXPECT_EQ(next(), "1");
  // A mark that cannot be read gives no counter at all: a device told "1"
  // would send changes the runtime already took.
  unreadable = true;
  EXPECT_EQ(get("/client/v1/hello", bearer(credential)), "");
  ASSERT_FALSE(asked.empty());
  // Both the key and the epoch that the mark is looked up by are derived from the credential that
  // sent the hello.
  EXPECT_EQ(asked[0].first, device_key_of(credential));
  EXPECT_EQ(asked[0].second, mutation_epoch_of(credential));
}

// A pairing answers "1" whatever mark the store holds: the credential it
// issues begins an epoch of its own, so no mark is asked for it.
TEST_F(ClientRoutesTest, APairingAnswersOneWhateverMarkIsHeld) {
  std::size_t asked = 0;
  device.client.mutation_highwater_read = [&](store::Store&, std::string_view,
                                              std::string_view) -> std::expected<std::uint64_t, UiError> {
    ++asked;
    return 7;
  };
  start();
  const auto code =
      access->create_pairing_code("Phone", 600s, 3600s, std::nullopt, CredentialScope::external_client).value();
  // The pairing request is the array form and carries no Authorization header: the one-time code
  // is what admits it.
  const std::string paired = post("/client/v1/pair", "", "[\"" + code + "\",\"Tab\",\"nonce\"]");
  ASSERT_EQ(status_of(paired), "200 OK") << paired;
  const Json answer = parse_json(body_of(paired)).value();
  EXPECT_EQ(answer["nextMutationCounter"], "1");
  EXPECT_EQ(asked, 0u);
  // The hello of the same credential counts on from the mark.
  const Json hello = parse_json(body_of(get("/client/v1/hello", bearer(answer["credential"].get<std::string>())))).value();
  // The double always says 7, hence "8". The single call counted below belongs to this hello, as
  // the pairing had made none.
  EXPECT_EQ(hello["nextMutationCounter"], "8");
  EXPECT_EQ(asked, 1u);
}

// ---- the event stream ----

// The stream subscribes before it replays, so nothing published between the
// two is lost: such an event comes from the replay and again live, under
// one id.
TEST_F(ClientRoutesTest, AnEventPublishedBeforeTheReplayArrivesTwiceUnderOneId) {
  // The hook publishes after the stream has subscribed and before it replays, which is the only
  // moment that yields both copies. It is set before start(), ahead of any stream.
  before_replay = [this] { host->publish_event(Json{{"kind", "attention"}}); };
  start();
  RawClient stream(port());
  stream.send(head("GET", "/client/v1/events?after=0", bearer(credential)));
  // The first frame whole: its data, a JSON object, ends in "}".
  const std::string until_end = stream.read_until("}\n\n", 5s);
  // Cuts one frame out of what was read, from its id line through the blank line that ends it; the
  // + 2 keeps those two newlines, so that two frames can be matched back to back.
  const auto at = until_end.find("id: event-1\n");
  ASSERT_NE(at, std::string::npos) << until_end;
  const auto end = until_end.find("\n\n", at);
  ASSERT_NE(end, std::string::npos) << until_end;
  const std::string frame = until_end.substr(at, end + 2 - at);
  EXPECT_NE(frame.find("\"sequence\":\"1\""), std::string::npos) << frame;
  // The replayed and the live copy must be equal byte for byte. A device can then drop the second
  // by its id, and no event-2 appears for the repeat.
  const std::string both = stream.read_until(frame + frame, 5s);
  EXPECT_NE(both.find(frame + frame), std::string::npos) << both;
  EXPECT_EQ(both.find("id: event-2"), std::string::npos) << both;
}

// ---- models ----

model::SharedClient client_of(std::string provider, std::string model) {
  // ADD_FAILURE marks the test as failed but does not stop it, so a model that cannot be made is
  // reported by name and the caller gets a null client.
  auto made = model::model_client_create(provider, model);
  if (!made) ADD_FAILURE() << provider << ":" << model << ": " << made.error().full_text();
  return made ? model::SharedClient(std::move(*made)) : nullptr;
}

TEST_F(ClientRoutesTest, ModelsNeedARouteId) {
  start();
  const std::string refused = get("/client/v1/models", bearer(credential));
  EXPECT_EQ(status_of(refused), "503 Service Unavailable");
  EXPECT_EQ(body_of(refused),
            R"({"code":"models_unavailable","display":"Models are not available on this connection."})");
  // Without a credential the answer is "signed_out" and not "models_unavailable", so the sign-in
  // check comes first here as well.
  EXPECT_EQ(client_routes_code_of(get("/client/v1/models", {})), "signed_out");
  const Json hello = parse_json(body_of(get("/client/v1/hello", bearer(credential)))).value();
  // The hello agrees with the route: with no route id it neither offers "models.select" nor names
  // a route, so a device has no reason to ask for models.
  EXPECT_EQ(std::ranges::count(hello["capabilities"], Json("models.select")), 0);
  EXPECT_FALSE(hello.contains("routeId"));
}

TEST_F(ClientRoutesTest, TheModelsViewNamesTheCurrentChatsModel) {
  // The rows mix both ways of listing models: full options with labels and efforts, and bare
  // names. "openai" is not ready and "mock" is ready, yet neither appears in the view expected
  // below.
  const Json rows = parse_json(R"([
    {"provider":"ollama","label":"Ollama","ready":true,
     "model_options":[{"id":"qwen3","label":"Qwen 3","efforts":["low","high"],"default_effort":"low"},
                      {"id":"gemma","label":"Gemma"}]},
    {"provider":"claude","label":"Claude","ready":true,"models":["sonnet"]},
    {"provider":"openai","label":"OpenAI","ready":false,"models":["gpt"]},
    {"provider":"mock","label":"Mock","ready":true,"models":["mock-script"]}])")
                        .value();
  bool rows_fail = false;
  device.route_id = "route-7";
  device.model_rows = [&](std::stop_token) -> std::expected<Json, UiError> {
    if (rows_fail) return std::unexpected(ui_refusal("the key store could not be read"));
    return rows;
  };
  // Real clients of a loopback Ollama that has pulled the models.
  qiv::testing::FakeOllamaService ollama({"qwen3", "gemma", "qwen3@high", "gemma@high"});
  ::setenv("OLLAMA_HOST", ollama.base_url().c_str(), 1);
  // Clears the variable on every way out, including the early return of a failed ASSERT, so that
  // later tests in this process do not inherit the address of a stopped fake. Declared after the
  // fake, it is destroyed first.
  struct Unset {
    ~Unset() { ::unsetenv("OLLAMA_HOST"); }
  } unset;
  model::register_ollama_back_end();
  const auto qwen = client_of("ollama", "qwen3");
  struct Case {
    std::string name;
    model::SharedClient model;
    std::optional<std::string> selection;  // compact text
    std::string display;
  };
  // A selection is given only if the model and its effort are both listed. "qwen3@high" splits
  // into the spec and effort "high", while plain "qwen3" names no effort even though its default
  // is "low". "gemma" lists no efforts, so "gemma@high" can be shown but not selected.
  const std::vector<Case> cases = {
      {"one listed client", qwen, R"({"spec":"ollama:qwen3"})", "ollama qwen3"},
      {"a listed effort", client_of("ollama", "qwen3@high"), R"({"spec":"ollama:qwen3","effortId":"high"})",
       "ollama qwen3@high"},
      {"an effort not listed", client_of("ollama", "gemma@high"), std::nullopt, "ollama gemma@high"},
      {"a mock client", testing::fake_session_model(), std::nullopt, "mock mock-script"},
  };
  for (const auto& c : cases) {
    // The current model belongs to the engine, so each case builds a new one, opens the host again
    // and pairs again; a credential from the previous round belongs to the previous access file.
    rebuild_engine([&](sdk::QivBuilder& builder) { builder.provider(c.model); });
    open();
    access = serve_access(true);
    credential = pair_device("Pixel");
    const std::string got = get("/client/v1/models", bearer(credential));
    ASSERT_EQ(status_of(got), "200 OK") << c.name << got;
    const Json view = parse_json(body_of(got)).value();
    EXPECT_EQ(view["routeId"], "route-7");
    const Json& chosen = view["defaultModel"];
    // An absent selection must be missing from the object, not null: a null member would compare
    // as the text "null" and fail.
    EXPECT_EQ(chosen.contains("selection") ? std::optional(print_json(chosen["selection"])) : std::nullopt,
              c.selection)
        << c.name;
    EXPECT_EQ(chosen["display"], c.display) << c.name;
    // A model given as a bare name uses it as its title, and a model without efforts gets an empty
    // list and no default. Providers and models keep the order of the rows.
    EXPECT_EQ(print_json(view["providers"]),
              R"([{"id":"ollama","title":"Ollama","models":[{"spec":"ollama:qwen3","title":"Qwen 3","efforts":[{"id":"low","title":"low"},{"id":"high","title":"high"}],"defaultEffortId":"low"},{"spec":"ollama:gemma","title":"Gemma","efforts":[]}]},)"
              R"({"id":"claude","title":"Claude","connectionId":"claude","models":[{"spec":"claude:sonnet","title":"sonnet","efforts":[]}]}])")
        << c.name;
    const Json hello = parse_json(body_of(get("/client/v1/hello", bearer(credential)))).value();
    EXPECT_EQ(std::ranges::count(hello["capabilities"], Json("models.select")), 1);
    EXPECT_EQ(hello["routeId"], "route-7");
    // The server stops before the host it serves is closed, and both are down before the next
    // round opens them again.
    server->stop();
    host->close();
  }
  // When the rows cannot be read, the view still arrives as JSON with an empty provider list,
  // where the agents view closes unanswered instead.
  rows_fail = true;
  open();
  access = serve_access(true);
  credential = pair_device("Pixel");
  const Json view = parse_json(body_of(get("/client/v1/models", bearer(credential)))).value();
  EXPECT_EQ(view["providers"], Json::array());
}

// ---- agents ----

TEST_F(ClientRoutesTest, TheAgentsViewWrapsTheListInItsOrder) {
  start();
  const Json list = Json::array({Json{{"project", "p1"}, {"name", "b"}}, Json{{"project", "p1"}, {"name", "a"}}});
  // Set after start(), because these services are reached through the host, which must already be
  // open. The list puts "b" before "a", so a route that sorted it would fail the comparison below.
  resource_services(*host).agent_conversations = [&](store::Store&) -> std::expected<Json, UiError> {
    return list;
  };
  const std::string got = get("/client/v1/agents", bearer(credential));
  EXPECT_EQ(status_of(got), "200 OK");
  EXPECT_EQ(body_of(got), R"({"agents":[{"project":"p1","name":"b"},{"project":"p1","name":"a"}]})");
  EXPECT_EQ(client_routes_code_of(get("/client/v1/agents", {})), "signed_out");
  resource_services(*host).agent_conversations = [&](store::Store&) -> std::expected<Json, UiError> {
    return std::unexpected(ui_refusal("the store is closed"));
  };
  // A failed read closes the connection rather than answering with an empty list, which a device
  // could take to mean that there are no agents.
  EXPECT_EQ(get("/client/v1/agents", bearer(credential)), "");
}

}  // namespace
}  // namespace qiv::ui
