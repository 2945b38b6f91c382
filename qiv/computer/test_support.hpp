// A scripted platform back end, a fixed safety key and a message evidence
// provider for the scripted messenger, for the Computer's tests.
//
// The back end shows one generic app window (`window`, settable) and one
// messenger ("Chat"): a conversation with a recipient, a composer and the
// outgoing messages. Return in the messenger moves the composer's text to
// the outgoing messages; with `silent_send` it empties the composer without
// showing the message. Every operation is logged in `calls`, and an entry in
// `failures` under the operation's name makes it fail with that text.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qiv/computer/back_end.hpp"
#include "qiv/computer/evidence.hpp"
#include "qiv/computer/guarded_call.hpp"
#include "qiv/computer/state.hpp"

namespace qiv::computer::scripted {

class ScriptedBackEnd : public ComputerBackEnd, public std::enable_shared_from_this<ScriptedBackEnd> {
 public:
  struct Messenger {
    std::string app = "Chat";
    std::string window = "Chat - Ann";
    std::string recipient = "Ann";
    std::string composer;
    std::vector<std::string> outgoing;
    bool composer_focused = true;
    bool silent_send = false;
  };

  ScriptedBackEnd();

  std::optional<std::string> access_problem() override;
  void request_access() override {}
  [[nodiscard]] std::expected<std::vector<App>, std::string> list_apps() override;
  [[nodiscard]] std::expected<WindowMetadata, std::string> active_window(std::string_view app) override;
  [[nodiscard]] std::expected<Observation, std::string> read_window(std::string_view app) override;
  [[nodiscard]] std::expected<std::vector<Observation>, std::string> read_hazard_windows(
      std::string_view app, const std::optional<std::string>& window_identifier,
      const std::optional<std::string>& conversation_identifier,
      const std::optional<std::string>& composer_identifier) override;
  [[nodiscard]] std::expected<void, std::string> open_app(std::string_view app) override;
  [[nodiscard]] std::expected<void, std::string> press_keys(std::string_view keys) override;
  [[nodiscard]] std::expected<void, std::string> press_named_key(std::string_view key, std::string_view identifier) override;
  std::optional<std::chrono::milliseconds> idle_time() override { return std::nullopt; }
  [[nodiscard]] std::expected<MenuOutcome, std::string> use_menu(std::string_view app, const std::vector<std::string>& path) override;
  [[nodiscard]] std::expected<Frame, std::string> window_frame(std::string_view app) override;
  [[nodiscard]] std::expected<void, std::string> scroll(const Frame& target, double amount) override;
  [[nodiscard]] std::expected<void, std::string> click_at(double x, double y, ClickKind kind) override;
  [[nodiscard]] std::expected<WindowPicture, std::string> window_picture(std::string_view app, std::uint32_t longest_side) override;

  // The composer's text, set by its handle.
  void set_composer(std::string text);

  std::vector<std::string> calls_made();
  std::size_t count(std::string_view call);

  std::mutex mutex;  // guards everything below
  Messenger messenger;
  Observation window;  // what any app but the messenger shows
  std::vector<App> apps;
  std::map<std::string, std::string> failures;  // operation name -> failure text
  std::function<void(std::string_view call)> on_call;  // called (without the mutex) as each operation starts
  std::optional<std::string> access;
  std::vector<std::string> calls;

 private:
  std::optional<std::string> enter(std::string_view call);
  Observation messenger_window();
};

// A window of n elements "e1" ... numbered from 1, role `role`, with
// handles that log their clicks and text into `log`.
Observation window_of(std::string app, std::size_t n, std::string role = "label");

class FixedKey : public SafetyKeyProvider {
 public:
  [[nodiscard]] std::expected<SafetyKey, std::string> safety_key() override;
  std::optional<std::string> failure;
};

// Proves the scripted messenger's window: the selected list item is the
// conversation, the focused text area the composer, "me: " lines the
// outgoing messages.
class MessengerEvidence : public MessageEvidenceProvider {
 public:
  [[nodiscard]] std::expected<std::optional<MessageEvidence>, std::string> evidence(
      const Observation& read, std::string_view recipient, std::string_view text,
      const std::optional<EvidenceExpectation>& expected) override;
  std::optional<std::string> failure;
  bool cannot_prove = false;
  std::function<void(MessageEvidence&)> adjust;  // changes an answer before it is given
};

// A Computer state over a scripted back end, on, held by "agent", its
// safety file in `folder` (none when the folder is empty).
struct Rig {
  explicit Rig(std::filesystem::path folder, ComputerHooks hooks = {}, bool with_evidence = true);
  ComputerCaller caller(std::string owner = "agent", std::stop_token stop = {}) const;
  void hold(std::string owner = "agent");

  std::shared_ptr<ScriptedBackEnd> back_end;
  std::shared_ptr<FixedKey> key;
  std::shared_ptr<MessengerEvidence> evidence;
  std::shared_ptr<ComputerState> state;
  std::filesystem::path safety_path;
};

}  // namespace qiv::computer::scripted
