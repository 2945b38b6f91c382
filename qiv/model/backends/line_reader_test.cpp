/*
 * Runs the line reader against a real loopback HTTP exchange whose body each test scripts chunk by
 * chunk, and calls the event decoders and the byte counter directly. The tests of the reader share
 * one pattern: feed a body, open it, collect the lines the handler sees, then compare both the
 * lines and the outcome. Plain inputs and outputs are kept in tables, while the tests written out
 * by hand cover what depends on timing, errors or the stop token. The feed may be filled before
 * the read starts or from inside the handler, and that difference is what the tests of timing rest
 * on.
 */
#include "qiv/model/backends/line_reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "qiv/testing/fake_http_server.hpp"

namespace qiv::model {
namespace {

using namespace std::chrono_literals;
using qiv::testing::FakeHttpServer;
using qiv::testing::Reply;
using qiv::testing::StreamFeed;

// A loopback server whose one streamed reply the test feeds.
class StreamedBody {
 public:
  StreamedBody() {
    // The route holds its own share of the feed, so the feed stays alive for the server even
    // though feed_ is destroyed before server_.
    server_.on("GET", "/stream", [feed = feed_](const auto&) { return Reply::streamed(feed); });
  }

  StreamFeed& feed() { return *feed_; }

  // Requests the stream with an idle limit of 5000 ms unless the test sets another, so a stalled
  // read ends in an error instead of hanging the test.
  http::StreamedResponse open(std::stop_token stop = {}, std::chrono::milliseconds idle = 5000ms) {
    http::Request request{.method = "GET", .url = server_.url("/stream"), .headers = {}, .body = {}};
    http::Options options;
    options.idle_timeout = idle;
    auto response = http::open(request, options, std::move(stop));
    EXPECT_TRUE(response) << response.error().full_text();
    return std::move(*response);
  }

 private:
  FakeHttpServer server_;
  std::shared_ptr<StreamFeed> feed_ = std::make_shared<StreamFeed>();
};

struct LinesCase {
  const char* name;
  std::vector<std::string> chunks{};
  std::vector<std::string> lines{};
};

class ReadStreamLinesCases : public ::testing::TestWithParam<LinesCase> {};

TEST_P(ReadStreamLinesCases, HandsOnEachLine) {
  const LinesCase& c = GetParam();
  StreamedBody body;
  // The whole body is scripted and ended before the request is opened, so nothing has to be fed
  // while the read is waiting.
  for (const auto& chunk : c.chunks) body.feed().send(chunk);
  body.feed().finish();
  auto response = body.open();
  std::vector<std::string> seen;
  auto read = read_stream_lines(response, [&](std::string_view line) -> std::expected<void, ModelError> {
    // The line is copied into a string, since the view is only relied on during the call.
    seen.emplace_back(line);
    return {};
  });
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(seen, c.lines);
}

// Chunk borders must not show in the result: "caf\xC3" followed by "\xA9\n" is one character cut
// in two, and comes out whole only if decoding waits for the full line. The end of the body has
// two cases: "a\n" gives just "a", while "a\n" followed by three spaces gives "a" and an empty
// line, because those bytes are a last line that is then trimmed.
INSTANTIATE_TEST_SUITE_P(
    LineReader, ReadStreamLinesCases,
    ::testing::Values(LinesCase{"three_lines_in_one_chunk", {"a\nb\nc\n"}, {"a", "b", "c"}},
                      LinesCase{"line_split_over_three_chunks", {"da", "ta: {}", "\n"}, {"data: {}"}},
                      LinesCase{"carriage_returns_before_line_feed", {"a\r\n", "b\r\r\n"}, {"a", "b"}},
                      LinesCase{"last_line_without_line_feed_loses_trailing_space", {"a\nlast \t\r"}, {"a", "last"}},
                      LinesCase{"last_line_of_only_spaces", {"a\n   "}, {"a", ""}},
                      LinesCase{"final_line_feed_makes_no_empty_line", {"a\n"}, {"a"}},
                      LinesCase{"empty_lines_are_lines", {"\n\n"}, {"", ""}},
                      LinesCase{"invalid_byte_replaced_in_its_line_only", {"x\xFFy\n", "z\n"}, {"x\uFFFDy", "z"}},
                      LinesCase{"character_split_between_chunks", {"caf\xC3", "\xA9\n"}, {"caf\u00e9"}},
                      LinesCase{"leading_white_space_is_kept", {"  data: 1\n"}, {"  data: 1"}}),
    [](const ::testing::TestParamInfo<LinesCase>& info) { return std::string(info.param.name); });

TEST(LineReader, HandsOnALineBeforeTheNextChunkArrives) {
  // The server sends the next line only after the handler has seen the last
  // one: a reader that waited for more bytes first would stall.
  StreamedBody body;
  body.feed().send("one\n");
  auto response = body.open();
  std::vector<std::string> seen;
  auto read = read_stream_lines(response, [&](std::string_view line) -> std::expected<void, ModelError> {
    seen.emplace_back(line);
    // The handler itself drives the server: "one" releases "two", and "two" releases the end of
    // the body. The read can finish only if each line is handed over before the next bytes exist.
    if (line == "one") body.feed().send("two\n");
    if (line == "two") body.feed().finish();
    return {};
  });
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

TEST(LineReader, HandlerErrorStopsTheRead) {
  StreamedBody body;
  body.feed().send("a\nstop\nc\n");
  body.feed().finish();
  auto response = body.open();
  std::vector<std::string> seen;
  auto read = read_stream_lines(response, [&](std::string_view line) -> std::expected<void, ModelError> {
    seen.emplace_back(line);
    // By now "c" has already been sent, so its absence from seen shows that the handler's error
    // stopped the loop and not a lack of input. The error must also come back unchanged.
    if (line == "stop") return std::unexpected(malformed_error("test", "stopped"));
    return {};
  });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), malformed_error("test", "stopped"));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "stop"}));
}

// Each body delivers one good line and then fails in its own way: the connection is cut, nothing
// more arrives, or 64 bytes arrive against a limit of 32.
TEST(LineReader, FailuresOfTheBodyAreHttpErrors) {
  struct Case {
    const char* name;
    http::HttpErrorKind kind{};
  };
  for (const auto& c : {Case{"cut", http::HttpErrorKind::Receive}, Case{"idle", http::HttpErrorKind::IdleTimeout},
                        Case{"too_long", http::HttpErrorKind::LineTooLong}}) {
    SCOPED_TRACE(c.name);
    StreamedBody body;
    body.feed().send("first\n");
    // Held as a string so that the comparisons below compare text and not pointers.
    const std::string name = c.name;
    if (name == "cut") body.feed().cut();
    // These 64 bytes have no line feed and the body is left open, so the limit has to be noticed
    // while the line is still growing. A reader that waited for the line's end would report
    // IdleTimeout instead.
    if (name == "too_long") body.feed().send(std::string(64, 'x'));
    // A short idle limit keeps the "idle" case quick, since that case has to wait it out in full.
    auto response = body.open({}, 200ms);
    std::vector<std::string> seen;
    auto read = read_stream_lines(
        response,
        [&](std::string_view line) -> std::expected<void, ModelError> {
          seen.emplace_back(line);
          return {};
        },
        /*max_line_bytes=*/32);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ModelErrorKind::Http);
    ASSERT_TRUE(read.error().http);
    EXPECT_EQ(read.error().http->kind, c.kind) << read.error().message;
    // A later failure does not take back a line that was already handed on.
    EXPECT_EQ(seen, std::vector<std::string>{"first"});
    if (name == "too_long") {
      EXPECT_NE(read.error().message.find("32 bytes"), std::string::npos) << read.error().message;
    }
    // The "idle" and "too_long" bodies are still open here, so the feed is ended before the server
    // is torn down.
    body.feed().finish();
  }
}

TEST(LineReader, StopEndsTheReadAtOnce) {
  StreamedBody body;
  body.feed().send("first\n");
  std::stop_source stop;
  // With an idle limit of 60 s, a read that ends promptly can only have been ended by the stop
  // token.
  auto response = body.open(stop.get_token(), 60s);
  auto read = read_stream_lines(response, [&](std::string_view) -> std::expected<void, ModelError> {
    // The handler asks for the stop but returns success, so the cancelled error has to come from
    // the read itself.
    stop.request_stop();
    return {};
  });
  ASSERT_FALSE(read);
  EXPECT_TRUE(is_cancelled(read.error())) << read.error().message;
  body.feed().finish();
}

// One line and what a decoder should make of it. With fails set, event is not consulted; otherwise
// an absent event means the line is skipped.
struct EventCase {
  const char* name;
  std::string line{};
  std::optional<std::string> event{};  // compact JSON; none: skipped
  bool fails = false;
};

// Puts a result in the same words as the expected case, so one string comparison covers both
// outcomes and prints readably. A JSON string "skip" would print with its quotes and cannot be
// mistaken for a skipped line.
std::string describe(const std::expected<std::optional<Json>, ModelError>& r) {
  if (!r) return "error: " + r.error().message;
  if (!*r) return "skip";
  return print_json(**r);
}

std::string describe(const EventCase& c) {
  if (c.fails) return "fails";
  return c.event ? *c.event : "skip";
}

class SseDataEventCases : public ::testing::TestWithParam<EventCase> {};

TEST_P(SseDataEventCases, ReadsTheDataConvention) {
  const EventCase& c = GetParam();
  auto r = sse_data_event(c.line);
  if (c.fails) {
    ASSERT_FALSE(r) << describe(r);
    EXPECT_EQ(r.error().kind, ModelErrorKind::Decode);
    EXPECT_TRUE(r.error().message.starts_with("json: ")) << r.error().message;
  } else {
    EXPECT_EQ(describe(r), describe(c));
  }
}

// "data" is one byte shorter than the prefix and must be skipped, not read past its end. "data: 1
// 2" fails because a second value follows the first, whereas "data: 5" passes, since the payload
// need not be an object.
INSTANTIATE_TEST_SUITE_P(LineReader, SseDataEventCases,
                         ::testing::Values(EventCase{"data_then_json", R"(data:{"a":1})", R"({"a":1})"},
                                           EventCase{"data_blank_then_json", R"(data: {"a":1})", R"({"a":1})"},
                                           EventCase{"trailing_blanks", "data: {\"a\":1}  \t", R"({"a":1})"},
                                           EventCase{"done_is_skipped", "data: [DONE]", std::nullopt},
                                           EventCase{"empty_payload", "data:", std::nullopt},
                                           EventCase{"blank_payload", "data:   ", std::nullopt},
                                           EventCase{"capital_data", R"(Data: {"a":1})", std::nullopt},
                                           EventCase{"event_line", "event: error", std::nullopt},
                                           EventCase{"comment", ": keep-alive", std::nullopt},
                                           EventCase{"empty_line", "", std::nullopt},
                                           EventCase{"short_line", "data", std::nullopt},
                                           EventCase{"id_field", "id: 7", std::nullopt},
                                           EventCase{"cut_off_json", R"(data: {"a":)", std::nullopt, true},
                                           EventCase{"two_values", "data: 1 2", std::nullopt, true},
                                           EventCase{"scalar_json", "data: 5", "5"}),
                         [](const ::testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

class JsonLineEventCases : public ::testing::TestWithParam<EventCase> {};

TEST_P(JsonLineEventCases, ReadsOneDocumentPerLine) {
  const EventCase& c = GetParam();
  auto r = json_line_event(c.line);
  if (c.fails) {
    ASSERT_FALSE(r) << describe(r);
    EXPECT_EQ(r.error().kind, ModelErrorKind::Decode);
  } else {
    EXPECT_EQ(describe(r), describe(c));
  }
}

// Unlike the event stream decoder, this one skips blank lines only: "hello" and a "data:" line are
// errors here, so the two decoders cannot be swapped.
INSTANTIATE_TEST_SUITE_P(LineReader, JsonLineEventCases,
                         ::testing::Values(EventCase{"object", R"({"done":true})", R"({"done":true})"},
                                           EventCase{"blanks_only", "   \t", std::nullopt},
                                           EventCase{"empty", "", std::nullopt},
                                           EventCase{"not_json", "hello", std::nullopt, true},
                                           EventCase{"sse_line_is_not_json", R"(data: {"a":1})", std::nullopt, true}),
                         [](const ::testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

TEST(LineReader, CollectedBytesAreBounded) {
  // Starting 3 bytes below the limit, adding 3 lands exactly on it and is accepted, so the limit
  // itself is allowed and only the next byte fails.
  std::size_t collected = kMaxCollectedBytes - 3;
  EXPECT_TRUE(count_collected(collected, 3));
  EXPECT_EQ(collected, kMaxCollectedBytes);
  auto over = count_collected(collected, 1);
  ASSERT_FALSE(over);
  ASSERT_TRUE(over.error().http);
  EXPECT_EQ(over.error().http->kind, http::HttpErrorKind::BodyTooLarge);
  EXPECT_NE(over.error().message.find(std::to_string(kMaxCollectedBytes)), std::string::npos);
  // A refused addition leaves the count as it was.
  EXPECT_EQ(collected, kMaxCollectedBytes);
}

}  // namespace
}  // namespace qiv::model
