/*
 * Plays a desktop from memory, so the computer code can be tested without real windows. Rig wires
 * the scripted back end, a fixed key and an evidence reader into a ComputerState. Desktop calls,
 * access_problem aside, pass through enter, which runs the test's hook, logs the call and returns
 * a scripted failure if there is one. A message goes full circle: set_text fills the composer, the
 * return key moves it to the outgoing list, read_window prints that list as "me: " lines, and
 * MessengerEvidence reads them back.
 */
#include <algorithm>

#include "qiv/computer/test_support.hpp"
#include "qiv/computer/elements.hpp"
#include "qiv/core/text.hpp"

namespace qiv::computer::scripted {

namespace {

// A handle of the scripted windows: it logs what is done to it, and the
// messenger's composer handle changes the composer.
class ScriptedHandle : public ElementHandle {
 public:
  ScriptedHandle(std::weak_ptr<ScriptedBackEnd> owner, std::string name, bool composer)
      : owner_(std::move(owner)), name_(std::move(name)), composer_(composer) {}

  std::expected<void, std::string> click(ClickKind, ComputerBackEnd&, std::string_view) override {
    auto owner = owner_.lock();
    if (!owner) return std::unexpected(std::string("the window closed"));
    std::lock_guard lock(owner->mutex);
    // Logged with the handle's name, as in "click send", so count needs that whole string. Neither
    // on_call nor `failures` is consulted here.
    owner->calls.push_back("click " + name_);
    return {};
  }
  std::expected<void, std::string> set_text(std::string_view text, ComputerBackEnd&, std::string_view) override {
    auto owner = owner_.lock();
    if (!owner) return std::unexpected(std::string("the window closed"));
    {
      std::lock_guard lock(owner->mutex);
      owner->calls.push_back("set_text " + name_);
      // The attempt is already logged when it fails. The key carries no handle name, so the
      // failure applies to every handle with a live owner.
      if (auto f = owner->failures.find("set_text"); f != owner->failures.end()) return std::unexpected(f->second);
    }
    // set_composer locks the same mutex, so the block above must have released it.
    if (composer_) owner->set_composer(std::string(text));
    return {};
  }
  // The same rectangle as the composer element's frame in messenger_window; change them together.
  std::optional<Frame> frame() const override { return Frame{10, 400, 300, 40}; }

 private:
  // Weak, so a handle does not keep the back end alive; once that is gone, click and set_text
  // answer "the window closed".
  std::weak_ptr<ScriptedBackEnd> owner_;
  std::string name_;
  bool composer_;
};

}  // namespace

ScriptedBackEnd::ScriptedBackEnd() {
  apps = {App{"Chat", 100, false}, App{"Notes", 101, true}};
  window = window_of("Notes", 3);
}

// Gives the failure scripted under the call's name, or none when the call may go on. The caller
// must not hold the mutex, which is taken twice here.
std::optional<std::string> ScriptedBackEnd::enter(std::string_view call) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(mutex);
    // Copied under the lock but run outside it, so a hook can use set_composer or calls_made. It
    // runs before the call is logged and before the caller reads any state, so this same call sees
    // its changes.
    hook = on_call;
  }
  if (hook) hook(call);
  std::lock_guard lock(mutex);
  calls.emplace_back(call);
  if (auto f = failures.find(std::string(call)); f != failures.end()) return f->second;
  return std::nullopt;
}

std::vector<std::string> ScriptedBackEnd::calls_made() {
  std::lock_guard lock(mutex);
  return calls;
}

std::size_t ScriptedBackEnd::count(std::string_view call) {
  std::lock_guard lock(mutex);
  return static_cast<std::size_t>(std::ranges::count(calls, call));
}

void ScriptedBackEnd::set_composer(std::string text) {
  std::lock_guard lock(mutex);
  messenger.composer = std::move(text);
}

std::optional<std::string> ScriptedBackEnd::access_problem() {
  // This question skips enter: it is not logged and does not run the hook.
  std::lock_guard lock(mutex);
  return access;
}

std::expected<std::vector<App>, std::string> ScriptedBackEnd::list_apps() {
  if (auto f = enter("list_apps")) return std::unexpected(*f);
  std::lock_guard lock(mutex);
  return apps;
}

std::expected<WindowMetadata, std::string> ScriptedBackEnd::active_window(std::string_view app) {
  if (auto f = enter("active_window")) return std::unexpected(*f);
  // Reading through read_window logs a second call and runs the hook again, and a failure scripted
  // for "read_window" fails this call too.
  auto read = read_window(app);
  if (!read) return std::unexpected(read.error());
  return WindowMetadata{read->app, read->window, read->window_identifier};
}

// Reads the messenger without locking, so the caller must hold the mutex, as read_window does.
Observation ScriptedBackEnd::messenger_window() {
  Observation read;
  read.app = messenger.app;
  read.window = messenger.window;
  read.window_identifier = "chat-window-1";
  for (const auto& text : messenger.outgoing) read.text += "me: " + text + "\n";
  Element conversation{.ref = 1, .role = "list item", .name = messenger.recipient, .value = std::nullopt,
                       .disabled = false, .selected = true, .identifier = "conversation-" + to_lower_full(messenger.recipient),
                       .description = std::nullopt, .focused = false, .frame = Frame{0, 0, 100, 30}};
  Element composer{.ref = 2, .role = "text area", .name = "Message", .value = messenger.composer, .disabled = false,
                   .selected = false, .identifier = "composer", .description = std::nullopt,
                   .focused = messenger.composer_focused, .frame = Frame{10, 400, 300, 40}};
  Element send{.ref = 3, .role = "button", .name = "Send", .value = std::nullopt, .disabled = false,
               .selected = false, .identifier = std::nullopt, .description = std::nullopt, .focused = false,
               .frame = std::nullopt};
  read.elements = {conversation, composer, send};
  // Yields a live owner only when a shared_ptr holds the back end, which Rig arranges with
  // make_shared.
  auto self = weak_from_this();
  // Same order as `elements`, so the handle for ref 2, the composer, sits at position 1.
  read.handles = {std::make_shared<ScriptedHandle>(self, "conversation", false),
                  std::make_shared<ScriptedHandle>(self, "composer", true),
                  std::make_shared<ScriptedHandle>(self, "send", false)};
  return read;
}

std::expected<Observation, std::string> ScriptedBackEnd::read_window(std::string_view app) {
  if (auto f = enter("read_window")) return std::unexpected(*f);
  std::lock_guard lock(mutex);
  if (name_matches(messenger.app, app)) return messenger_window();
  // Every name that does not match the messenger gets this window, under the window's own app
  // name.
  Observation read = window;
  return read;
}

std::expected<std::vector<Observation>, std::string> ScriptedBackEnd::read_hazard_windows(
    std::string_view app, const std::optional<std::string>&, const std::optional<std::string>&,
    const std::optional<std::string>&) {
  // The three optional filters are ignored, and the call is logged as "read_window".
  auto read = read_window(app);
  if (!read) return std::unexpected(read.error());
  return std::vector<Observation>{std::move(*read)};
}

std::expected<void, std::string> ScriptedBackEnd::open_app(std::string_view app) {
  if (auto f = enter("open_app")) return std::unexpected(*f);
  std::lock_guard lock(mutex);
  // A name that matches no app leaves none in front, and the call still succeeds.
  for (auto& a : apps) a.front = name_matches(a.name, app);
  return {};
}

std::expected<void, std::string> ScriptedBackEnd::press_keys(std::string_view) {
  if (auto f = enter("press_keys")) return std::unexpected(*f);
  return {};
}

std::expected<void, std::string> ScriptedBackEnd::press_named_key(std::string_view key, std::string_view) {
  if (auto f = enter("press_named_key")) return std::unexpected(*f);
  std::lock_guard lock(mutex);
  if (key == "return") {
    // With "hi" in the composer, "hi" joins the outgoing list and the composer empties. Under
    // silent_send it empties just the same, but no outgoing message appears.
    if (!messenger.silent_send) messenger.outgoing.push_back(messenger.composer);
    messenger.composer.clear();
  }
  return {};
}

std::expected<MenuOutcome, std::string> ScriptedBackEnd::use_menu(std::string_view, const std::vector<std::string>&) {
  if (auto f = enter("use_menu")) return std::unexpected(*f);
  return MenuOutcome(MenuItems{});
}

std::expected<Frame, std::string> ScriptedBackEnd::window_frame(std::string_view) {
  if (auto f = enter("window_frame")) return std::unexpected(*f);
  return Frame{0, 0, 800, 600};
}

std::expected<void, std::string> ScriptedBackEnd::scroll(const Frame&, double) {
  if (auto f = enter("scroll")) return std::unexpected(*f);
  return {};
}

std::expected<void, std::string> ScriptedBackEnd::click_at(double, double, ClickKind) {
  if (auto f = enter("click_at")) return std::unexpected(*f);
  return {};
}

std::expected<WindowPicture, std::string> ScriptedBackEnd::window_picture(std::string_view app, std::uint32_t) {
  if (auto f = enter("window_picture")) return std::unexpected(*f);
  // The bytes are the app's name, so a test can tell whose picture it got. 1600/1280 and 1000/800
  // are both 1.25, so pixel (640, 400) stands for screen point (800, 500).
  return WindowPicture{std::vector<std::uint8_t>(app.begin(), app.end()), Frame{0, 0, 1600, 1000}, 1280, 800};
}

Observation window_of(std::string app, std::size_t n, std::string role) {
  Observation read;
  read.app = std::move(app);
  read.window = "Window";
  for (std::size_t i = 1; i <= n; ++i) {
    Element e;
    e.ref = i;
    e.role = role;
    e.name = "e" + std::to_string(i);
    read.elements.push_back(e);
    // These handles have no owner, so click and set_text answer "the window closed"; only frame
    // works.
    read.handles.push_back(std::make_shared<ScriptedHandle>(std::weak_ptr<ScriptedBackEnd>(), e.name, false));
  }
  return read;
}

std::expected<SafetyKey, std::string> FixedKey::safety_key() {
  if (failure) return std::unexpected(*failure);
  SafetyKey key;
  // Byte i holds i, so every FixedKey gives the same key.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

std::expected<std::optional<MessageEvidence>, std::string> MessengerEvidence::evidence(
    const Observation& read, std::string_view, std::string_view, const std::optional<EvidenceExpectation>&) {
  if (failure) return std::unexpected(*failure);
  // Having no proof is a successful answer without evidence, unlike `failure`, which is an error.
  if (cannot_prove) return std::optional<MessageEvidence>();
  MessageEvidence out;
  out.window_identifier = read.window_identifier.value_or("");
  bool conversation = false;
  for (const auto& e : read.elements) {
    // Only a selected list item names the conversation; without one the answer is none, even if a
    // composer was found.
    if (e.role == "list item" && e.selected) {
      out.conversation_identifier = e.identifier.value_or("");
      out.recipient = e.name;
      conversation = true;
    }
    if (e.role == "text area") {
      out.composer_identifier = e.identifier.value_or("");
      out.composer_text = e.value.value_or("");
      out.composer_focused = e.focused;
      out.composer_frame = e.frame;
    }
  }
  if (!conversation) return std::optional<MessageEvidence>();
  for (auto line : split_lines(read.text)) {
    // Strips the four-character mark that messenger_window adds: "me: hi" gives "hi".
    if (line.starts_with("me: ")) out.outgoing.emplace_back(line.substr(4));
  }
  // Runs last, so a test can alter any field already filled in.
  if (adjust) adjust(out);
  return std::optional<MessageEvidence>(std::move(out));
}

// Rig keeps the shared pointers it hands to the settings, so a test can change the script after
// the state is made.
Rig::Rig(std::filesystem::path folder, ComputerHooks hooks, bool with_evidence)
    : back_end(std::make_shared<ScriptedBackEnd>()),
      key(std::make_shared<FixedKey>()),
      evidence(with_evidence ? std::make_shared<MessengerEvidence>() : nullptr) {
  ComputerSettings settings;
  // An empty folder leaves the safety path unset in both the rig and the settings.
  if (!folder.empty()) {
    safety_path = folder / "computer" / "safety.json";
    settings.safety_path = safety_path;
  }
  settings.back_end = back_end;
  settings.evidence_provider = evidence;
  settings.key_provider = key;
  settings.on = true;
  settings.hooks = std::move(hooks);
  state = ComputerState::make(std::move(settings));
  // Needs the finished state, since hold locks it; a new rig therefore starts with a holder.
  hold();
}

ComputerCaller Rig::caller(std::string owner, std::stop_token stop) const {
  // Callers share one state, so two owners from the same rig meet the same holder.
  return ComputerCaller{state, std::move(owner), std::move(stop)};
}

void Rig::hold(std::string owner) {
  auto fields = state->lock();
  // Replaces any earlier holder and starts its time afresh.
  fields->holder = Holder{std::move(owner), std::chrono::steady_clock::now()};
}

}  // namespace qiv::computer::scripted
