/*
 * Carries the ComputerBackEnd interface over to os::DesktopAccess, translating app names,
 * rectangles, click kinds and results between the two. linux_back_end opens the desktop access and
 * wraps it in one shared back end with an empty scope; scoped() then makes a light object for a
 * guarded call, with the same access plus that call's flag and epoch. Operations on apps, windows
 * and input first ask refused(), then hand stop() down so that work under way can end early.
 * Elements read from a window carry handles that act on their own node.
 */
#include "qiv/computer/linux_back_end.hpp"

#include "qiv/computer/elements.hpp"
#include "qiv/computer/guarded_call.hpp"

namespace qiv::computer {
namespace {

// The matcher owns a copy of the name, because the view it came from may be gone by the time the
// matcher runs. The name the desktop knows goes first, the given one second.
os::AppPick named(std::string_view app) {
  return [given = std::string(app)](std::string_view known) { return name_matches(known, given); };
}

Frame frame_of(const os::ScreenRect& rect) { return Frame{rect.x, rect.y, rect.w, rect.h}; }

// There is no default label, so a compiler can warn when a kind is added. The single kind, and a
// value outside the enum, end at the last return.
os::PointerClick pointer_click(ClickKind kind) {
  switch (kind) {
    case ClickKind::double_click:
      return os::PointerClick::twice;
    case ClickKind::right:
      return os::PointerClick::secondary;
    case ClickKind::single:
      break;
  }
  return os::PointerClick::single;
}

// Works through the access and node it was made with, not through the back end passed to each
// call. The shared pointer keeps the access alive as long as the handle is, even after the back
// end that read the window is gone.
class LinuxElement final : public ElementHandle {
 public:
  LinuxElement(std::shared_ptr<os::DesktopAccess> access, os::AccessibleNodeRef node)
      : access_(std::move(access)), node_(std::move(node)) {}

  std::expected<void, std::string> click(ClickKind kind, ComputerBackEnd&, std::string_view) override {
    return access_->click_node({}, node_, pointer_click(kind));
  }
  std::expected<void, std::string> set_text(std::string_view text, ComputerBackEnd&, std::string_view) override {
    return access_->set_text({}, node_, text);
  }
  std::optional<Frame> frame() const override {
    auto rect = access_->node_frame({}, node_);
    // A failed question counts as having no frame; its reason is dropped.
    if (!rect) return std::nullopt;
    return frame_of(*rect);
  }

 private:
  std::shared_ptr<os::DesktopAccess> access_;
  os::AccessibleNodeRef node_;
};

// Takes the read by value and moves its strings and nodes out. Elements and handles are filled in
// step, so both lists have the same length and order.
Observation observation_of(const std::shared_ptr<os::DesktopAccess>& access, os::WindowRead read) {
  Observation observation;
  observation.app = std::move(read.title.app);
  observation.window = std::move(read.title.window);
  observation.window_identifier = std::move(read.title.window_identifier);
  observation.text = std::move(read.text);
  observation.elements.reserve(read.nodes.size());
  observation.handles.reserve(read.nodes.size());
  for (auto& node : read.nodes) {
    Element element;
    // Refs count from 1 and are taken before the push: the third node sees a size of 2, gets ref
    // 3, and its handle sits at index 2.
    element.ref = observation.elements.size() + 1;
    element.role = std::move(node.role);
    element.name = std::move(node.name);
    element.value = std::move(node.value);
    element.disabled = node.disabled;
    element.selected = node.selected;
    element.identifier = std::move(node.identifier);
    element.description = std::move(node.description);
    element.focused = node.focused;
    if (node.frame) element.frame = frame_of(*node.frame);
    observation.elements.push_back(std::move(element));
    observation.handles.push_back(std::make_shared<LinuxElement>(access, std::move(node.node)));
  }
  return observation;
}

class LinuxBackEnd final : public ComputerBackEnd {
 public:
  // One guarded call's flag and epoch; empty for the shared back end.
  struct Scope {
    // The live counter, compared with epoch_value, the count this call was given. Whether a back
    // end is scoped at all is decided by wanted, which both stop() and refused() test first.
    std::shared_ptr<const EpochCounter> epoch;
    std::uint64_t epoch_value = 0;
    std::shared_ptr<const StillWanted> wanted;
  };

  LinuxBackEnd(std::shared_ptr<os::DesktopAccess> access, Scope scope)
      : access_(std::move(access)), scope_(std::move(scope)) {}

  // Only the pointer to the access is copied, so this opens nothing new. Scoping an already scoped
  // back end replaces its scope and does not add to it.
  std::shared_ptr<ComputerBackEnd> scoped(std::shared_ptr<const EpochCounter> epoch, std::uint64_t epoch_value,
                                          std::shared_ptr<const StillWanted> wanted) override {
    return std::make_shared<LinuxBackEnd>(access_, Scope{std::move(epoch), epoch_value, std::move(wanted)});
  }
  // This question, the access request and the idle time skip refused(), so they are passed on even
  // after a call was canceled or the computer taken back.
  std::optional<std::string> access_problem() override { return access_->access_problem(); }
  void request_access() override { access_->request_access(); }

  std::expected<std::vector<App>, std::string> list_apps() override {
    // The check before the work catches a call that is already void; the stop token passed below
    // covers one that becomes void while the work runs. The other guarded operations follow the
    // same two steps.
    if (auto refusal = refused()) return std::unexpected(std::move(*refusal));
    auto apps = access_->apps(stop());
    if (!apps) return std::unexpected(apps.error());
    std::vector<App> out;
    for (const auto& app : *apps) out.push_back(App{app.name, app.pid, app.front});
    return out;
  }
  std::expected<WindowMetadata, std::string> active_window(std::string_view app) override {
    if (auto refusal = refused()) return std::unexpected(std::move(*refusal));
    auto title = access_->front_window(stop(), named(app));
    if (!title) return std::unexpected(no_app(app, title.error()));
    return WindowMetadata{title->app, title->window, title->window_identifier};
  }
  std::expected<Observation, std::string> read_window(std::string_view app) override {
    if (auto refusal = refused()) return std::unexpected(std::move(*refusal));
    auto read = access_->read_window(stop(), named(app));
    if (!read) return std::unexpected(no_app(app, read.error()));
    return observation_of(access_, std::move(*read));
  }
  // The three optional arguments do not narrow the read, so picking the right window out of the
  // answer is left to the caller.
  std::expected<std::vector<Observation>, std::string> read_hazard_windows(
      std::string_view app, const std::optional<std::string>&, const std::optional<std::string>&,
      const std::optional<std::string>&) override {
    if (auto refusal = refused()) return std::unexpected(std::move(*refusal));
    // Every showing window of the app, front first: the conversation's is
    // among them when it is open.
    auto reads = access_->read_windows(stop(), named(app));
    if (!reads) return std::unexpected(no_app(app, reads.error()));
    std::vector<Observation> out;
    for (auto& read : *reads) out.push_back(observation_of(access_, std::move(read)));
    return out;
  }
  std::expected<void, std::string> open_app(std::string_view app) override {
    if (auto refusal = refused()) return std::unexpected(std::move(*refusal));
    // Passes both the matcher and the name as given. An error goes back unchanged, without the
    // rewording that no_app does for the reads.
    return access_->open_app(stop(), named(app), app);
  }
  std::expected<void, std::string> press_keys(std::string_view keys) override {
    if (auto refusal = refused()) return std::unexpected(std::move(*refusal));
    return access_->press_keys(stop(), keys);
  }
  std::expected<void, std::string> press_named_key(std::string_view key, std::string_view identifier) override {
    if (auto refusal = refused()) return std::unexpected(std::move(*refusal));
    return access_->press_key_in_window(stop(), key, identifier);
  }
  std::optional<std::chrono::milliseconds> idle_time() override { return access_->idle_time(); }
  std::expected<MenuOutcome, std::string> use_menu(std::string_view app, const std::vector<std::string>& path) override {
    if (auto refusal = refused()) return std::unexpected(std::move(*refusal));
    auto answer = access_->menu(stop(), named(app), path);
    if (!answer) return std::unexpected(no_app(app, answer.error()));
    // A chosen entry ends the matter and its items are not looked at; otherwise the answer lists
    // the entries found, with their disabled and submenu marks.
    if (answer->chosen) return MenuChosen{};
    MenuItems items;
    for (auto& entry : answer->items) {
      items.items.push_back(MenuItem{std::move(entry.name), entry.disabled, entry.submenu, std::move(entry.keys)});
    }
    return items;
  }
  std::expected<Frame, std::string> window_frame(std::string_view app) override {
    if (auto refusal = refused()) return std::unexpected(std::move(*refusal));
    auto rect = access_->window_frame(stop(), named(app));
    if (!rect) return std::unexpected(no_app(app, rect.error()));
    return frame_of(*rect);
  }
  std::expected<void, std::string> scroll(const Frame& target, double amount) override {
    if (auto refusal = refused()) return std::unexpected(std::move(*refusal));
    return access_->scroll(stop(), os::ScreenRect{target.x, target.y, target.w, target.h}, amount);
  }
  std::expected<void, std::string> click_at(double x, double y, ClickKind kind) override {
    if (auto refusal = refused()) return std::unexpected(std::move(*refusal));
    return access_->click_at(stop(), x, y, pointer_click(kind));
  }
  std::expected<WindowPicture, std::string> window_picture(std::string_view app, std::uint32_t longest_side) override {
    if (auto refusal = refused()) return std::unexpected(std::move(*refusal));
    auto image = access_->picture(stop(), named(app), longest_side);
    if (!image) return std::unexpected(no_app(app, image.error()));
    // The window's frame and the picture's own width and height travel together, so a caller can
    // relate a point in the picture to one on the screen.
    return WindowPicture{std::move(image->png), frame_of(image->frame), image->width, image->height};
  }

 private:
  // The shared back end gets a default token, which can never report a stop.
  std::stop_token stop() const { return scope_.wanted ? scope_.wanted->stop_token() : std::stop_token{}; }

  // A scoped call refuses to post work once its caller gave up or the
  // person took the computer back meanwhile.
  std::optional<std::string> refused() const {
    if (!scope_.wanted) return std::nullopt;
    // The flag is tested before the epoch, so a call that was both given up and taken back answers
    // as canceled.
    if (!scope_.wanted->wanted()) return std::string(kCanceledBeforeDispatch);
    // Any difference voids the call: one scoped at epoch 1 is refused as soon as the counter reads
    // 2. Nothing is compared when no counter was given.
    if (scope_.epoch && scope_.epoch->load() != scope_.epoch_value) return std::string(kTakenBack);
    return std::nullopt;
  }

  // The layer cannot name the app it did not find; the model's name can.
  static std::string no_app(std::string_view app, const std::string& error) {
    // Only this exact text is reworded, so asking for "Notes" gives: no open app is called
    // "Notes". Every other error passes through as it came.
    if (error == os::kNoMatchingApp) return "no open app is called \"" + std::string(app) + "\"";
    return error;
  }

  std::shared_ptr<os::DesktopAccess> access_;
  Scope scope_;
};

}  // namespace

std::expected<std::shared_ptr<ComputerBackEnd>, std::string> linux_back_end(os::DesktopAccessOptions options) {
  auto access = os::DesktopAccess::open(std::move(options));
  if (!access) return std::unexpected(access.error());
  // With an empty scope refused() never objects, so the checks for a call begin only with the
  // object that scoped() makes.
  return std::make_shared<LinuxBackEnd>(std::move(*access), LinuxBackEnd::Scope{});
}

}  // namespace qiv::computer
