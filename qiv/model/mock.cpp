/*
 * Plays back a prepared list of replies in place of a model. The script is read whole, checked as
 * UTF-8, parsed into steps and turned into a queue of replies. Both kinds of ask take their reply
 * through next_reply, which also logs the request and estimates usage; the streamed one then hands
 * the text out in pieces. The queue and the log have a lock each, and the two are not held
 * together.
 */
#include "qiv/model/mock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>

#include "qiv/core/errno_text.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/utf8.hpp"

namespace {

struct ScriptCall {
  std::string name;
  qiv::Json arguments;
};

struct ScriptStep {
  std::string content;
  std::vector<ScriptCall> tool_calls;
};

}  // namespace

template <>
struct qiv::rec::Form<ScriptCall> {
  static constexpr std::string_view name = "Call";
  static constexpr auto fields =
      Table{required("name", &ScriptCall::name), defaulted("arguments", &ScriptCall::arguments, always)};
};

template <>
struct qiv::rec::Form<ScriptStep> {
  static constexpr std::string_view name = "Step";
  static constexpr auto fields = Table{defaulted("content", &ScriptStep::content, always),
                                       defaulted("tool_calls", &ScriptStep::tool_calls, always)};
};

namespace qiv::model {

namespace {

constexpr std::string_view kFinished = "(the mock script is finished)";

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, as close() may overwrite errno.
      const int code = errno;
      ::close(fd);
      return std::unexpected(errno_text(code));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text because a character may be split between two reads of the buffer.
  if (!utf8::is_valid(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// The pieces of a streamed text: each ends just after a blank; the last one
// ends where the text ends.
std::vector<std::string_view> pieces_of(std::string_view text) {
  // For "a  b" with two blanks the pieces are "a ", " " and "b"; joined they give the text again,
  // and empty text gives none. They are views, so the text must outlive them.
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    const auto blank = text.find(' ');
    const auto length = blank == std::string_view::npos ? text.size() : blank + 1;
    pieces.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return pieces;
}

}  // namespace

std::chrono::milliseconds mock_delay_from_env(const Environment& env) {
  // A pause longer than std::chrono::nanoseconds can count (about 292 years)
  // is held at that length.
  constexpr auto kMaxMs = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);
  auto ms = env_unsigned(env, "QIV_MOCK_DELAY_MS", std::numeric_limits<std::uint64_t>::max(), false);
  // The cut comes before the cast, so a value above the signed range cannot turn negative: 2^64 -
  // 1 becomes 9223372036854 ms. A 0 counts as set and stays 0.
  return std::chrono::milliseconds(ms ? static_cast<std::int64_t>(std::min(*ms, kMaxMs)) : 15);
}

std::expected<std::unique_ptr<MockClient>, ModelError> MockClient::from_script(const std::filesystem::path& path,
                                                                               const Environment& env,
                                                                               std::shared_ptr<const Clock> clock) {
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(provider_error("mock", "reading " + path.string() + ": " + text.error()));
  auto steps = rec::read_text<std::vector<ScriptStep>>(*text);
  if (!steps) return std::unexpected(decode_error(std::move(steps.error().message)));

  MockSetup setup;
  setup.delay = mock_delay_from_env(env);
  setup.clock = std::move(clock);
  setup.replies.reserve(steps->size());
  for (std::size_t i = 0; i < steps->size(); ++i) {
    ModelReply reply;
    reply.text = std::move((*steps)[i].content);
    auto& calls = (*steps)[i].tool_calls;
    for (std::size_t j = 0; j < calls.size(); ++j) {
      // Both indexes count from 0, so the second call of the first step is "mock_0_1", and no two
      // calls of one script share an id.
      reply.tool_calls.push_back(ToolCall{.id = "mock_" + std::to_string(i) + "_" + std::to_string(j),
                                          .name = std::move(calls[j].name),
                                          .arguments = std::move(calls[j].arguments)});
    }
    setup.replies.push_back(std::move(reply));
  }
  return std::make_unique<MockClient>(std::move(setup));
}

MockClient::MockClient(MockSetup setup)
    : context_window_(setup.context_window),
      keeps_conversation_(setup.keeps_conversation),
      delay_(setup.delay),
      clock_(std::move(setup.clock)),
      replies_("mock replies", std::make_move_iterator(setup.replies.begin()),
               std::make_move_iterator(setup.replies.end())) {}

ModelReply MockClient::next_reply(std::string_view system, Messages messages, Tools tools) const {
  // Copied before a lock is taken, so long conversations do not hold up other asks, and because
  // the log outlives the caller's data.
  Request request{std::string(system), {messages.begin(), messages.end()}, {tools.begin(), tools.end()}};

  ModelReply reply;
  {
    // Looking and taking happen under one lock, so asks running at once each get a step of their
    // own.
    auto replies = replies_.lock();
    if (replies->empty()) {
      reply.text = kFinished;
    } else {
      reply = std::move(replies->front());
      replies->pop_front();
    }
  }
  {
    auto kept = requests_.lock();
    if (kept->size() == kMockKeptRequests) kept->pop_front();
    kept->push_back(std::move(request));
  }

  // A reply that brought usage keeps it; those from a script bring none. Only the system text and
  // message contents count toward the prompt: 10 and 7 characters make 17, and a quarter of that
  // rounded up is 5.
  if (reply.usage.empty()) {
    std::uint64_t chars = utf8::char_count(system);
    for (const auto& message : messages) chars += utf8::char_count(message.content);
    reply.usage.prompt_tokens = tokens_for_chars(chars);
    reply.usage.completion_tokens = std::max<std::uint32_t>(text_tokens(reply.text), 1);
    reply.usage.cached_tokens = 0;
    reply.usage.cache_write_tokens = 0;
    reply.usage.measured = true;
  }
  return reply;
}

ReplyResult MockClient::ask(std::string_view system, Messages messages, Tools tools, std::stop_token) const {
  return next_reply(system, messages, tools);
}

ReplyResult MockClient::ask_streamed(std::string_view system, Messages messages, Tools tools, const TextSink& sink,
                                     std::stop_token stop) const {
  // The step is used up and the request logged before the first pause, so after an ask stopped
  // midway the next one gets the following step.
  ModelReply reply = next_reply(system, messages, tools);
  for (std::string_view piece : pieces_of(reply.text)) {
    // With no delay, neither the clock nor the stop token is consulted and the pieces go out at
    // once. At 15 ms, "Looking at it." is three pieces and takes 45 ms.
    if (delay_ > std::chrono::milliseconds::zero() && !clock_->sleep_for(delay_, stop))
      return std::unexpected(cancelled_error());
    sink(piece);
  }
  return reply;
}

std::vector<MockClient::Request> MockClient::requests() const {
  auto kept = requests_.lock();
  return {kept->begin(), kept->end()};
}

}  // namespace qiv::model
