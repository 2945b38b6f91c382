// The platform back end: the one way computer use reaches the person's apps.
//
// The program holds exactly one ComputerBackEnd per Computer state, for the
// state's whole life. Every blocking operation (list apps to window picture)
// is called only inside a guarded call (guarded_call.hpp), on a worker thread
// and with no lock of the Computer state held; scoped() and access_problem()
// are also called on the callers' own threads. Any number of guarded calls of
// different owners may run at once, so an implementation is thread-safe.
//
// A failure is a text the caller passes on unchanged as the error the model
// reads: say what went wrong in the person's terms ("Mail is not running").
//
// The elements of one window read are numbered 1, 2, 3 ... in list order, and
// `handles` holds one ElementHandle per element, in the same order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/computer/records.hpp"

namespace qiv::computer {

class ComputerBackEnd;

// Whether one guarded call still wants its step. True while the caller waits;
// it falls, for good, when the wait ends however it ends. A back end that
// blocks (a job posted to its own thread, a bus call) waits with stop_token(),
// which is stopped when the flag falls, so a caller that gave up is not kept
// behind a hung app.
class StillWanted {
 public:
  bool wanted() const { return wanted_.load(std::memory_order_acquire); }
  std::stop_token stop_token() const { return stop_.get_token(); }
  void drop() {
    wanted_.store(false, std::memory_order_release);
    stop_.request_stop();
  }

 private:
  std::atomic<bool> wanted_{true};
  std::stop_source stop_;
};

// The Computer state's epoch: it moves whenever the person takes the computer
// back or turns it off, and every step compares it before it acts.
using EpochCounter = std::atomic<std::uint64_t>;

// One element of one window read. It lives as long as the read that holds it
// (an owner's last look keeps every handle of its read).
class ElementHandle {
 public:
  virtual ~ElementHandle() = default;
  // Clicks the element; the back end and app are the guarded call's.
  [[nodiscard]] virtual std::expected<void, std::string> click(ClickKind kind, ComputerBackEnd& back_end,
                                                               std::string_view app) = 0;
  // Replaces the field's whole content with text (empty clears it); never submits.
  [[nodiscard]] virtual std::expected<void, std::string> set_text(std::string_view text, ComputerBackEnd& back_end,
                                                                  std::string_view app) = 0;
  // The element's present frame, or none. Also called outside a guarded call.
  virtual std::optional<Frame> frame() const = 0;
};

using ElementHandleRef = std::shared_ptr<ElementHandle>;

// A window read of one app's front window.
struct Observation {
  std::string app;     // the app's name as the back end knows it
  std::string window;  // the front window's title
  std::optional<std::string> window_identifier{};
  std::string text;  // the window's readable text, lines separated by "\n"
  std::vector<Element> elements;
  std::vector<ElementHandleRef> handles;  // one per element, same order
};

class ComputerBackEnd {
 public:
  virtual ~ComputerBackEnd() = default;

  // Optionally another back end for one guarded call, which may stop early
  // when the call's flag falls or the epoch leaves `epoch_value`; nullptr
  // means this back end is used itself.
  virtual std::shared_ptr<ComputerBackEnd> scoped(std::shared_ptr<const EpochCounter> epoch,
                                                  std::uint64_t epoch_value,
                                                  std::shared_ptr<const StillWanted> wanted) {
    (void)epoch;
    (void)epoch_value;
    (void)wanted;
    return nullptr;
  }
  // None when the platform lets the program use apps; else why not (the
  // first reason is shown to the person).
  virtual std::optional<std::string> access_problem() = 0;
  // Asks the platform to let the program use apps.
  virtual void request_access() = 0;

  [[nodiscard]] virtual std::expected<std::vector<App>, std::string> list_apps() = 0;
  [[nodiscard]] virtual std::expected<WindowMetadata, std::string> active_window(std::string_view app) = 0;
  [[nodiscard]] virtual std::expected<Observation, std::string> read_window(std::string_view app) = 0;
  // The windows of app that bear on a recorded hazard, the conversation's
  // window among them when it is open; used only when checking a draft again.
  [[nodiscard]] virtual std::expected<std::vector<Observation>, std::string> read_hazard_windows(
      std::string_view app, const std::optional<std::string>& window_identifier,
      const std::optional<std::string>& conversation_identifier,
      const std::optional<std::string>& composer_identifier) = 0;
  // Starts the app or brings it to the front.
  [[nodiscard]] virtual std::expected<void, std::string> open_app(std::string_view app) = 0;
  // Presses a key or shortcut as the model wrote it ("cmd+s", "return") in the front app.
  [[nodiscard]] virtual std::expected<void, std::string> press_keys(std::string_view keys) = 0;
  // Presses a named key ("return") in the element with that identifier; used
  // only to submit a staged message.
  [[nodiscard]] virtual std::expected<void, std::string> press_named_key(std::string_view key,
                                                                         std::string_view identifier) = 0;
  // Time since the person's own last input, or none when unknown.
  virtual std::optional<std::chrono::milliseconds> idle_time() = 0;
  // Walks the menu bar down the path of item names.
  [[nodiscard]] virtual std::expected<MenuOutcome, std::string> use_menu(std::string_view app,
                                                                         const std::vector<std::string>& path) = 0;
  [[nodiscard]] virtual std::expected<Frame, std::string> window_frame(std::string_view app) = 0;
  // Scrolls at target by amount window heights: positive down, negative up.
  [[nodiscard]] virtual std::expected<void, std::string> scroll(const Frame& target, double amount) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> click_at(double x, double y, ClickKind kind) = 0;
  // A PNG of the app's front window, no side longer than longest_side pixels.
  [[nodiscard]] virtual std::expected<WindowPicture, std::string> window_picture(std::string_view app,
                                                                                 std::uint32_t longest_side) = 0;
};

}  // namespace qiv::computer
