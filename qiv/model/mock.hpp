// The mock back end (provider "mock"): a scripted model client for driving
// the whole system without a model service.
//
// The script file (named by QIV_MOCK_SCRIPT when the factory builds it) is one
// JSON array of steps; the i-th ask gets the i-th step, every ask after the
// last gets "(the mock script is finished)":
//
//   [ {"content": "Looking.", "tool_calls": [{"name": "files.read", "arguments": {"path": "a"}}]},
//     {"content": "Done."} ]
//
// Step keys: content (text, default empty), tool_calls (array, default
// empty); call keys: name (required), arguments (any value, default null).
// Unknown keys are skipped; a key given twice is refused. The j-th call of
// step i gets the id "mock_<i>_<j>".
//
// Replies without usage get an estimate: prompt tokens a quarter of the
// characters of the system text and every message's content, completion
// tokens a quarter of the reply text's characters but at least 1, both
// rounded up, measured. Asks never fail. The streamed ask cuts the text into
// pieces that end just after a blank and pauses QIV_MOCK_DELAY_MS (default
// 15, 0 for none) before each piece; stopping it during a pause ends it with
// cancelled_error() and delivers no further piece.
//
//   auto mock = QIV_TRY(MockClient::from_script("/tmp/script.json"));
//   mock->requests();  // the most recent requests, in arrival order
#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qiv/core/sync.hpp"
#include "qiv/model/client.hpp"
#include "qiv/core/clock.hpp"
#include "qiv/model/limits.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::model {

// What a mock answers with; a script mock is one of these made from the file.
struct MockSetup {
  std::vector<ModelReply> replies;  // answered in order
  std::optional<std::uint32_t> context_window;
  bool keeps_conversation = false;
  std::chrono::milliseconds delay{0};  // pause before each streamed piece
  std::shared_ptr<const Clock> clock = system_clock();
};

// The pause of the streamed ask from QIV_MOCK_DELAY_MS: 15 ms unless the
// variable holds an unsigned number of milliseconds (not trimmed); a value
// beyond about 292 years is held there.
std::chrono::milliseconds mock_delay_from_env(const Environment& env = process_environment());

class MockClient final : public ModelClient {
 public:
  // One request as it reached the mock.
  struct Request {
    std::string system;
    std::vector<ChatMessage> messages;
    std::vector<ToolDef> tools;
  };

  // Loads the script. Fails with Provider "mock" and "reading <path>: <why>"
  // when the file cannot be read as UTF-8 text, and with Decode when it is
  // not an array of steps. The delay comes from QIV_MOCK_DELAY_MS.
  [[nodiscard]] static std::expected<std::unique_ptr<MockClient>, ModelError> from_script(
      const std::filesystem::path& path, const Environment& env = process_environment(),
      std::shared_ptr<const Clock> clock = system_clock());

  explicit MockClient(MockSetup setup);

  bool streams_text() const override { return true; }
  [[nodiscard]] ReplyResult ask(std::string_view system, Messages messages, Tools tools, std::stop_token stop) const override;
  [[nodiscard]] ReplyResult ask_streamed(std::string_view system, Messages messages, Tools tools, const TextSink& sink,
                           std::stop_token stop) const override;
  std::optional<std::uint32_t> context_window() const override { return context_window_; }
  bool keeps_conversation() const override { return keeps_conversation_; }
  std::string label() const override { return "mock " + model_; }
  std::string spec() const override { return model_; }


  // Copies of the latest requests received (at most kKeptRequests), in
  // arrival order; older ones are dropped.
  std::vector<Request> requests() const;

 private:
  ModelReply next_reply(std::string_view system, Messages messages, Tools tools) const;

  const std::string model_ = "mock-script";
  const std::optional<std::uint32_t> context_window_;
  const bool keeps_conversation_;
  const std::chrono::milliseconds delay_;
  const std::shared_ptr<const Clock> clock_;

  mutable Guarded<std::deque<ModelReply>> replies_{"mock replies"};
  mutable Guarded<std::deque<Request>> requests_{"mock requests"};
};

}  // namespace qiv::model
