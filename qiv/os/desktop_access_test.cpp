// The desktop access layer against real GTK apps on a desktop of the test's
// own (Xvfb, a session bus, the accessibility bus), with xdotool as the
// person and pyatspi as a second reader of the same tree.
#include "qiv/os/desktop_access.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "qiv/core/json.hpp"
#include "qiv/testing/test_desktop.hpp"

namespace qiv::os {
namespace {

using namespace std::chrono_literals;
using qiv::testing::desktop_app;
using qiv::testing::eventually_across;
using qiv::testing::TestDesktop;

// Matches the whole name, case included. The lambda holds its own copy of the text, so the
// predicate stays usable after the caller's string is gone.
AppPick named(std::string name) {
  return [name](std::string_view known) { return known == name; };
}

// Every test works on the one shared desktop with an access handle opened in SetUp. GoogleTest
// builds a new fixture object for each test, so the handle is dropped at the test's end, unless
// the test kept a copy, and the next SetUp opens again. The helpers read the window anew on each
// call, because a WindowRead is a snapshot that does not follow the app.
class DesktopAccessTest : public ::testing::Test {
 protected:
  static TestDesktop& desktop() { return TestDesktop::shared(); }

  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so the tests can use access_
    // without checking it for null.
    ASSERT_TRUE(desktop().ok()) << desktop().problem();
    auto opened = DesktopAccess::open();
    ASSERT_TRUE(opened) << opened.error();
    access_ = *opened;
  }
  // Runs before the fixture's members are destroyed, so the access is still open while the apps
  // end.
  void TearDown() override { desktop().stop_all(); }

  // Starts an app and waits until it, not another of its name, owns the
  // active frame.
  pid_t start_front(const std::string& program, std::vector<std::string> args = {}) {
    // The program's resolved path goes in front of the arguments and becomes the command:
    // "qiv-form-app" with {"--size", "1600x1000"} gives three entries.
    args.insert(args.begin(), desktop_app(program));
    const pid_t pid = desktop().start(args);
    EXPECT_GT(pid, 0);
    std::string why;
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function returns a
    // pid. A start that failed is therefore recorded but the test goes on; a caller that must not
    // continue checks HasFailure().
    EXPECT_TRUE(desktop().until_shown(
        pid,
        [&] {
          auto apps = access_->apps(stop_);
          // An app list that could not be read counts as "not yet" and is asked for again.
          // Comparing the pid keeps an older app of the same name from satisfying the wait.
          return apps && std::ranges::any_of(*apps, [&](const DesktopApp& app) { return app.pid == pid && app.front; });
        },
        qiv::testing::kAppShowLimit, why))
        << program << " never came to the front: " << why;
    return pid;
  }

  std::string front_app() {
    // Gives an empty name both when the list fails and when no app owns an active frame, so a
    // comparison with a real app name fails in either case.
    auto apps = access_->apps(stop_);
    if (!apps) return {};
    for (const auto& app : *apps) {
      if (app.front) return app.name;
    }
    return {};
  }

  WindowRead read(const std::string& app = "qiv-form-app") {
    auto got = access_->read_window(stop_, named(app));
    // The streamed part of a GoogleTest check is evaluated only when the check fails, so error()
    // is not called on a result that holds a value.
    EXPECT_TRUE(got) << got.error();
    // After a failure the caller gets an empty read with no nodes, and find() then answers null
    // for any role and name.
    return got ? *got : WindowRead{};
  }

  // The pointer refers into read.nodes, so the WindowRead must outlive it: keep the read in a
  // local, or use the result within the same expression. With several matches the first in
  // depth-first order is returned.
  static const ReadNode* find(const WindowRead& read, std::string_view role, std::string_view name) {
    for (const auto& node : read.nodes) {
      if (node.role == role && node.name == name) return &node;
    }
    return nullptr;
  }

  // The status line's text, as a fresh read shows it.
  std::string status() {
    for (const auto& node : read().nodes) {
      // Looked up by identifier because the name is the very text that changes. A node without an
      // identifier holds an empty optional, which never equals a string.
      if (node.identifier == "status") return node.name;
    }
    return "(no status line)";
  }

  bool status_becomes(const std::string& wanted) {
    // The app handles a click or key in its own process, after the call here may already have
    // returned, so the text is polled for up to ten seconds instead of read once.
    return eventually_across([&] { return status() == wanted; }, 10s);
  }

  std::shared_ptr<DesktopAccess> access_;
  // A default stop token has no stop source behind it and can never be stopped, so calls made with
  // it end by an answer or a failure.
  std::stop_token stop_;
};

TEST_F(DesktopAccessTest, ListsTheFormAppWithItsPidInFront) {
  const pid_t pid = start_front("qiv-form-app");
  auto apps = access_->apps(stop_);
  ASSERT_TRUE(apps) << apps.error();
  auto it = std::ranges::find_if(*apps, [](const DesktopApp& app) { return app.name == "qiv-form-app"; });
  ASSERT_NE(it, apps->end());
  EXPECT_EQ(it->pid, pid);
  EXPECT_TRUE(it->front);
  EXPECT_EQ(access_->access_problem(), std::nullopt);

  auto title = access_->front_window(stop_, named("qiv-form-app"));
  ASSERT_TRUE(title) << title.error();
  EXPECT_EQ(title->window, "Form");
  // The identifier begins with the app's bus name, and unique names on D-Bus start with a colon.
  EXPECT_TRUE(title->window_identifier.starts_with(":")) << title->window_identifier;
  EXPECT_FALSE(access_->front_window(stop_, named("no such app")));
}

// The accessibility library starts once a process: an access opened after
// another closed still hears the bus, sees the app the last one saw, its end
// and the next app started.
TEST_F(DesktopAccessTest, AnAccessOpenedAfterAnotherClosedSeesTheAppsComeAndGo) {
  // Captures by reference, so it asks whichever access access_ holds at the time of the call, the
  // reopened one included.
  auto listed = [&](pid_t pid) {
    auto apps = access_->apps(stop_);
    return apps && std::ranges::any_of(*apps, [&](const DesktopApp& app) { return app.pid == pid; });
  };
  // Two rounds are needed: the second starts its app under the access that the first round
  // reopened, which shows that a reopened access hears of new apps too.
  for (int reopening = 0; reopening < 2; ++reopening) {
    const pid_t pid = start_front("qiv-form-app");
    // start_front hands back a pid even when the app never came to the front, so the test stops
    // here instead of blaming the reopening.
    ASSERT_FALSE(HasFailure()) << "at reopening " << reopening;
    // The old access has to go first. While it lives, open() answers the same object and nothing
    // would be reopened.
    access_.reset();
    auto opened = DesktopAccess::open();
    ASSERT_TRUE(opened) << opened.error();
    access_ = *opened;
    EXPECT_EQ(access_->access_problem(), std::nullopt);
    EXPECT_TRUE(listed(pid)) << "the app seen before the reopening is gone from the list";
    desktop().stop(pid);
    EXPECT_TRUE(eventually_across([&] { return !listed(pid); }, 10s)) << "an app that ended is still listed";
  }
}

TEST_F(DesktopAccessTest, ReadsWhatASecondReaderReads) {
  start_front("qiv-form-app");
  const auto ours = read();
  EXPECT_FALSE(ours.cut_short);
  EXPECT_EQ(ours.title.window, "Form");

  const std::string script = std::string(std::getenv("QIV_SOURCE_DIR")) + "/qiv/testing/desktop_reader.py";
  auto output = desktop().run({"/usr/bin/python3", script, "tree", "qiv-form-app"});
  ASSERT_TRUE(output) << "pyatspi could not read the form";
  // The second reader's role names and ours, for the roles of the form.
  const std::map<std::string, std::string> role_of = {
      {"push button", "button"}, {"check box", "checkbox"}, {"text", "text field"}, {"label", "label"},
      {"list box", "list"},      {"list", "list"},          {"list item", "list item"}, {"menu bar", "menu bar"},
      {"menu", "menu"},          {"menu item", "menu item"}, {"entry", "text field"},
      {"scroll bar", "scroll bar"}};
  // Role, name, focus, identifier and frame in the order the script prints them. The comparison
  // below goes by position, so both readers must walk the tree in the same order.
  std::vector<std::tuple<std::string, std::string, bool, std::optional<std::string>, ScreenRect>> theirs;
  std::size_t at = 0;
  while (at < output->size()) {
    const std::size_t end = output->find('\n', at);
    auto line = parse_json(output->substr(at, end - at));
    // One JSON object per line. For "A\nB" the first pass takes "A" and moves to 2, the second
    // finds no line end, takes the rest and moves to the size, which ends the loop. A closing line
    // end leads straight to the size, so no empty line is parsed.
    at = end == std::string::npos ? output->size() : end + 1;
    ASSERT_TRUE(line) << line.error().message;
    const std::string role = (*line)["role"].get<std::string>();
    auto mapped = role_of.find(role);
    // A role that we list but the table lacks is dropped on this side only and shows up as a size
    // mismatch below, so a new kind of widget in the form needs an entry in the table.
    if (mapped == role_of.end()) continue;  // containers: not listed by us
    const auto& f = (*line)["frame"];
    const std::string id = (*line)["id"].get<std::string>();
    theirs.emplace_back(mapped->second, (*line)["name"].get<std::string>(), (*line)["focused"].get<bool>(),
                        id.empty() ? std::nullopt : std::optional(id),
                        ScreenRect{f[0].get<double>(), f[1].get<double>(), f[2].get<double>(), f[3].get<double>()});
  }
  // Must stop the test when the sizes differ, because the loop indexes both lists with the same
  // number.
  ASSERT_EQ(ours.nodes.size(), theirs.size());
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    const auto& [role, name, focused, id, frame] = theirs[i];
    SCOPED_TRACE(role + " \"" + name + "\"");
    EXPECT_EQ(ours.nodes[i].role, role);
    EXPECT_EQ(ours.nodes[i].name, name);
    EXPECT_EQ(ours.nodes[i].focused, focused);
    EXPECT_EQ(ours.nodes[i].identifier, id);
    EXPECT_EQ(ours.nodes[i].frame, frame);
  }
  // What the form sets: ids on some widgets only, the focus in the name field.
  const auto* name_field = find(ours, "text field", "Name");
  ASSERT_NE(name_field, nullptr);
  EXPECT_EQ(name_field->identifier, "name-field");
  EXPECT_TRUE(name_field->focused);
  // An empty field has a value, the empty text; a missing value would not equal "".
  EXPECT_EQ(name_field->value, "");
  const auto* city = find(ours, "text field", "City");
  ASSERT_NE(city, nullptr);
  EXPECT_EQ(city->identifier, std::nullopt);
  const auto* save = find(ours, "button", "Save");
  ASSERT_NE(save, nullptr);
  EXPECT_EQ(save->description, "Saves the form");
  EXPECT_NE(ours.text.find("Ready"), std::string::npos) << ours.text;
}

TEST_F(DesktopAccessTest, PicturesTheFrameAsAPngCutToTheLongestSide) {
  // Reads the size from the PNG header: 8 bytes of signature, 4 of chunk length and 4 of chunk
  // type put the width at byte 16 and the height at byte 20, so at least 24 bytes are needed.
  auto png_size = [](const std::vector<std::uint8_t>& png) {
    EXPECT_GE(png.size(), 24u);
    EXPECT_EQ(std::string(png.begin(), png.begin() + 8), std::string("\x89PNG\r\n\x1a\n", 8));
    auto be32 = [&](std::size_t at) {
      // PNG numbers are big-endian: the bytes 00 00 05 00 give 5 * 256 = 1280. Each byte is
      // widened before its shift, as a plain int could overflow at 24 bits.
      return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) | (std::uint32_t{png[at + 2]} << 8) |
             png[at + 3];
    };
    return std::pair(be32(16), be32(20));
  };
  const pid_t small_pid = start_front("qiv-form-app");
  auto frame = access_->window_frame(stop_, named("qiv-form-app"));
  ASSERT_TRUE(frame) << frame.error();
  auto small = access_->picture(stop_, named("qiv-form-app"), 1280);
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->frame, *frame);
  // The form fits within 1280 and pictures are never scaled up, so the pixels match the frame one
  // to one.
  EXPECT_EQ(small->width, static_cast<std::uint32_t>(frame->w));
  EXPECT_EQ(small->height, static_cast<std::uint32_t>(frame->h));
  EXPECT_EQ(png_size(small->png), std::pair(small->width, small->height));

  // Both forms go by the same bus name, so the small one is ended before the big one is asked for
  // by name.
  desktop().stop(small_pid);
  const pid_t big_pid = start_front("qiv-form-app", {"--size", "1600x1000"});
  auto big = access_->picture(stop_, named("qiv-form-app"), 1280);
  ASSERT_TRUE(big) << big.error();
  // 1600 is the longer side, so the factor is 1280 / 1600 = 0.8 and the height becomes 1000 * 0.8
  // = 800. The reported frame stays in screen units, 1600 wide.
  EXPECT_EQ(big->width, 1280u);
  EXPECT_EQ(big->height, 800u);
  EXPECT_EQ(big->frame.w, 1600);
  EXPECT_EQ(png_size(big->png), std::pair(1280u, 800u));
  desktop().stop(big_pid);
}

TEST_F(DesktopAccessTest, SetsTextAndClicksByActionAndByPoint) {
  start_front("qiv-form-app");
  auto form = read();
  const auto* name_field = find(form, "text field", "Name");
  const auto* save = find(form, "button", "Save");
  const auto* count = find(form, "button", "Count");
  ASSERT_TRUE(name_field && save && count);

  ASSERT_TRUE(access_->set_text(stop_, name_field->node, "Ada Lovelace"));
  // Needs a fresh read; the node in form still carries the value from before set_text.
  EXPECT_EQ(find(read(), "text field", "Name")->value, "Ada Lovelace");
  ASSERT_TRUE(access_->click_node(stop_, save->node, PointerClick::single));
  // The app puts the name into its status line itself, which shows that it took the text as its
  // own and not just in the accessible tree.
  EXPECT_TRUE(status_becomes("Saved: Ada Lovelace")) << status();
  // A label takes no text.
  EXPECT_FALSE(access_->set_text(stop_, find(form, "label", "Ready")->node, "x"));

  ASSERT_TRUE(count->frame);
  const auto& f = *count->frame;
  ASSERT_TRUE(access_->click_at(stop_, f.x + f.w / 2, f.y + f.h / 2, PointerClick::single));
  // The count is part of a node's name, so the node is found by its prefix and the number is
  // compared by the caller.
  auto clicks = [&] {
    for (const auto& node : read().nodes) {
      if (node.name.starts_with("Clicks: ")) return node.name;
    }
    return std::string();
  };
  EXPECT_TRUE(eventually_across([&] { return clicks() == "Clicks: 1"; }, 10s)) << clicks();
  // A double click of a node goes through the pointer: two clicks.
  ASSERT_TRUE(access_->click_node(stop_, count->node, PointerClick::twice));
  // One click from before plus two makes 3; a double click that ran the button's action once would
  // leave it at 2.
  EXPECT_TRUE(eventually_across([&] { return clicks() == "Clicks: 3"; }, 10s)) << clicks();
  EXPECT_FALSE(access_->click_at(stop_, -5, 10, PointerClick::single));

  // A click in a field puts the focus there; it is not the field's Return.
  const auto* city = find(form, "text field", "City");
  ASSERT_NE(city, nullptr);
  ASSERT_TRUE(access_->click_node(stop_, city->node, PointerClick::single));
  // Waiting for the focus first makes sure the click has taken effect before the status is checked
  // for being unchanged.
  EXPECT_TRUE(eventually_across([&] { return find(read(), "text field", "City")->focused; }, 10s));
  EXPECT_EQ(status(), "Saved: Ada Lovelace");
}

TEST_F(DesktopAccessTest, PressesKeysInTheFrontApp) {
  start_front("qiv-form-app");
  ASSERT_TRUE(access_->press_keys(stop_, "f5"));
  EXPECT_TRUE(status_becomes("Refreshed")) << status();
  // The name field holds the focus: letters land there, Shift for a capital.
  ASSERT_TRUE(access_->press_keys(stop_, "shift+h i"));
  EXPECT_TRUE(eventually_across([&] { return find(read(), "text field", "Name")->value == "Hi"; }, 10s));
  ASSERT_TRUE(access_->press_keys(stop_, "cmd+e"));  // cmd as Control: File › Export
  EXPECT_TRUE(status_becomes("Exported")) << status();
  EXPECT_FALSE(access_->press_keys(stop_, "ctrl+"));

  auto title = access_->front_window(stop_, named("qiv-form-app"));
  ASSERT_TRUE(title);
  ASSERT_TRUE(access_->press_key_in_window(stop_, "f5", title->window_identifier));
  // One more digit names a different object path, so the identifier no longer equals that of the
  // front window and the key is refused.
  auto refused = access_->press_key_in_window(stop_, "f5", title->window_identifier + "0");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "that window is no longer in front, so no key was pressed");
}

TEST_F(DesktopAccessTest, ListsAndChoosesMenuItems) {
  start_front("qiv-form-app");
  auto bar = access_->menu(stop_, named("qiv-form-app"), {});
  ASSERT_TRUE(bar) << bar.error();
  ASSERT_FALSE(bar->chosen);
  ASSERT_EQ(bar->items.size(), 2u);
  EXPECT_EQ(bar->items[0].name, "File");
  EXPECT_TRUE(bar->items[0].submenu);

  // Written in lower case on purpose: menu names are matched without regard to case.
  auto file = access_->menu(stop_, named("qiv-form-app"), {"file"});
  ASSERT_TRUE(file) << file.error();
  // MenuEntry has no equality operator, so the entries become tuples and one comparison covers
  // number, order and every field.
  std::vector<std::tuple<std::string, bool, bool, std::optional<std::string>>> items;
  for (const auto& item : file->items) items.emplace_back(item.name, item.disabled, item.submenu, item.keys);
  const decltype(items) wanted = {{"New", false, false, "Ctrl+N"},
                                  {"Export", false, false, "Ctrl+E"},
                                  {"Recent", false, true, std::nullopt},
                                  {"Print", true, false, std::nullopt}};
  EXPECT_EQ(items, wanted);

  auto chosen = access_->menu(stop_, named("qiv-form-app"), {"File", "Export"});
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_TRUE(chosen->chosen);
  EXPECT_TRUE(status_becomes("Exported")) << status();
  // The path may go through submenus: "File" and "Recent" are walked, and only the last name is
  // activated.
  ASSERT_TRUE(access_->menu(stop_, named("qiv-form-app"), {"File", "Recent", "two.txt"}));
  EXPECT_TRUE(status_becomes("Opened two.txt")) << status();

  auto missing = access_->menu(stop_, named("qiv-form-app"), {"File", "Save As"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no menu item \"Save As\" in the menu File");
  auto disabled = access_->menu(stop_, named("qiv-form-app"), {"File", "Print"});
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error(), "the menu item \"Print\" is not available");
}

TEST_F(DesktopAccessTest, ScrollsTheListUnderItsCentre) {
  start_front("qiv-form-app");
  auto form = read();
  const ReadNode* list = nullptr;
  for (const auto& node : form.nodes) {
    if (node.identifier == "long-list") list = &node;
  }
  const auto* first = find(form, "label", "Row 1");
  ASSERT_TRUE(list && first && first->frame && list->frame);
  // Without this the later check would prove nothing: row 20 must be absent before the scroll for
  // its appearance to mean movement.
  EXPECT_EQ(find(form, "label", "Row 20"), nullptr) << "row 20 should start out of sight";
  const double top = first->frame->y;
  // The list's pane is what is in sight of it; a view lists only the rows in sight.
  ScreenRect pane = *list->frame;
  // scroll() works at the target's centre and counts in its heights, so a height of 200 puts the
  // wheel 100 below the list's top and makes an amount of 1.0 mean 200 units.
  pane.h = 200;
  auto in_sight = [&](std::string_view row) {
    const auto now = read();
    const auto* node = find(now, "label", row);
    // Gives the row's y, or nothing when the row is not listed. Being an optional, it counts as
    // present even for a y of 0.
    return node && node->frame ? std::optional(node->frame->y) : std::nullopt;
  };
  ASSERT_TRUE(access_->scroll(stop_, pane, 1.0));
  EXPECT_TRUE(eventually_across([&] { return !in_sight("Row 1") && in_sight("Row 20"); }, 10s));
  // Goes up much further than the one height scrolled down. The list stops at its beginning, so
  // row 1 must return to exactly its first position.
  ASSERT_TRUE(access_->scroll(stop_, pane, -5.0));
  EXPECT_TRUE(eventually_across([&] { return in_sight("Row 1") == top; }, 10s));
  EXPECT_FALSE(access_->scroll(stop_, pane, 0));
}

TEST_F(DesktopAccessTest, IdleTimeFallsAfterThePersonMoves) {
  start_front("qiv-form-app");
  // Idle time is what passes without input: it has to pass.
  std::this_thread::sleep_for(1500ms);
  const auto idle = access_->idle_time();
  ASSERT_TRUE(idle);
  // The limit lies 500 ms below the time slept, and the same limit is used after the move, so the
  // two checks together show that the idle time fell.
  EXPECT_GE(*idle, 1000ms);
  ASSERT_TRUE(desktop().run({"xdotool", "mousemove", "5", "5"})) << "xdotool could not move the pointer";
  const auto after = access_->idle_time();
  ASSERT_TRUE(after);
  EXPECT_LT(*after, 1000ms);
}

TEST_F(DesktopAccessTest, OpenRaisesAnAppOrStartsItsProgram) {
  const pid_t form = start_front("qiv-form-app");
  start_front("qiv-messenger");
  // The messenger was started last and is in front, so this succeeds only if the form is really
  // raised over it.
  ASSERT_TRUE(access_->open_app(stop_, named("qiv-form-app"), "qiv-form-app"));
  EXPECT_EQ(front_app(), "qiv-form-app");
  ASSERT_TRUE(access_->open_app(stop_, named("qiv-messenger"), "qiv-messenger"));
  EXPECT_EQ(front_app(), "qiv-messenger");
  desktop().stop(form);
  // While the ended form is still listed, open_app would find a match and try to raise it instead
  // of starting the program.
  ASSERT_TRUE(eventually_across(
      [&] {
        auto apps = access_->apps(stop_);
        return apps && std::ranges::none_of(*apps, [](const DesktopApp& a) { return a.name == "qiv-form-app"; });
      },
      10s));

  // Not running: the program of that name is started from PATH. It is the
  // person's app and outlives us; it ends with this test's display.
  const std::string apps_folder = std::filesystem::path(desktop_app("qiv-form-app")).parent_path().string();
  ::setenv("PATH", (apps_folder + ":" + std::getenv("PATH")).c_str(), 1);
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  auto started = access_->open_app(stop_, named("qiv-form-app"), "qiv-form-app");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(front_app(), "qiv-form-app");

  // A name with a slash is not a bare program name, so the answer stops at "no open app" and says
  // nothing about an installed program.
  auto refused = access_->open_app(stop_, named("../qiv-form-app"), "../qiv-form-app");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no open app is called \"../qiv-form-app\"");
  auto missing = access_->open_app(stop_, named("qiv-no-such-app"), "qiv-no-such-app");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "no open app is called \"qiv-no-such-app\", and no program of that name is installed");

  // The test ends it all the same, so that the next test of this process
  // meets a desktop without it.
  auto running = access_->apps(stop_);
  ASSERT_TRUE(running) << running.error();
  for (const auto& app : *running) {
    // open_app returns no pid, so the pid comes from the bus's list.
    if (app.name == "qiv-form-app") ::kill(app.pid, SIGTERM);
  }
  EXPECT_TRUE(eventually_across(
      [&] {
        auto apps = access_->apps(stop_);
        return apps && std::ranges::none_of(*apps, [](const DesktopApp& a) { return a.name == "qiv-form-app"; });
      },
      10s));
}

TEST_F(DesktopAccessTest, AskingForAccessTurnsTheSessionsAccessibilityOn) {
  const std::vector<std::string> property = {"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                                             "/org/a11y/bus"};
  auto with = [&](std::vector<std::string> rest) {
    auto argv = property;
    argv.insert(argv.end(), rest.begin(), rest.end());
    return desktop().run(argv);
  };
  // Switched off first, and read back below, so that a "true" afterwards can only come from the
  // request.
  ASSERT_TRUE(with({"org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
                    "variant:boolean:false"}));
  auto before = with({"org.freedesktop.DBus.Properties.Get", "string:org.a11y.Status", "string:IsEnabled"});
  ASSERT_TRUE(before);
  EXPECT_NE(before->find("boolean false"), std::string::npos) << *before;
  access_->request_access();
  // Read once without polling, so the test holds request_access() to having set the property by
  // the time it returns.
  auto after = with({"org.freedesktop.DBus.Properties.Get", "string:org.a11y.Status", "string:IsEnabled"});
  ASSERT_TRUE(after);
  EXPECT_NE(after->find("boolean true"), std::string::npos) << *after;
  EXPECT_EQ(access_->access_problem(), std::nullopt);
}

TEST_F(DesktopAccessTest, AStoppedCallerIsNotWaitedForAndItsJobDoesNotRun) {
  start_front("qiv-form-app");
  const auto form = read();
  const auto* node = find(form, "text field", "Name");
  ASSERT_NE(node, nullptr);
  std::stop_source stopped;
  // Stopped before the call is made, so the outcome does not depend on how fast the app answers.
  stopped.request_stop();
  auto answer = access_->set_text(stopped.get_token(), node->node, "never");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "stopped before the app answered");
  EXPECT_EQ(find(read(), "text field", "Name")->value, "");
}

// The child of the next test: a display with no session bus behind it.
TEST(DesktopAccessChild, WithoutAnAccessibilityBusEveryCallSaysSo) {
  if (!std::getenv("QIV_DESKTOP_CHILD")) GTEST_SKIP() << "run by AnAppWithoutABusIsAnAccessProblem";
  qiv::testing::TestDisplay display;
  ASSERT_FALSE(display.name().empty());
  ::setenv("DISPLAY", display.name().c_str(), 1);
  auto opened = DesktopAccess::open();
  ASSERT_TRUE(opened) << opened.error();
  // Asked right after open() without waiting: open() itself succeeds without a bus, and the
  // problem must already be known when it returns.
  const auto problem = (*opened)->access_problem();
  ASSERT_TRUE(problem);
  EXPECT_EQ(*problem, "the accessibility bus is not running");
  auto apps = (*opened)->apps({});
  ASSERT_FALSE(apps);
  EXPECT_EQ(apps.error(), *problem);
}

TEST(DesktopAccessWithoutABus, AnAppWithoutABusIsAnAccessProblem) {
  std::vector<std::string> env;
  for (const auto& entry : qiv::testing::current_environment()) {
    // Drops the variables that could lead to a running bus. Removing the old address before adding
    // the new one also avoids two entries of one name, of which a lookup may find the old one.
    if (!entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") && !entry.starts_with("AT_SPI_BUS_ADDRESS=") &&
        !entry.starts_with("XDG_RUNTIME_DIR=")) {
      env.push_back(entry);
    }
  }
  // An address that leads nowhere is set rather than none, because D-Bus libraries look for a bus
  // by other means when the variable is missing.
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/qiv-no-bus");
  // Must be the name the child test looks for. A child that skips itself also exits with 0, so a
  // mismatch would pass here without testing anything.
  env.push_back("QIV_DESKTOP_CHILD=1");
  const std::string err = ::testing::TempDir() + "desktop-child.err";
  // Runs this same test binary again, limited to the one child test, so that the accessibility
  // library starts afresh under the changed environment.
  const pid_t child = qiv::testing::spawn_tied(
      {"/proc/self/exe", "--gtest_filter=DesktopAccessChild.WithoutAnAccessibilityBusEveryCallSaysSo"}, env, err);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed or stopped; see " << err;
}

// The child of the next test: a desktop of its own whose session bus ends
// while an access reads it.
TEST(DesktopAccessChild, ABusThatStopsMidSessionIsAnAccessProblem) {
  if (!std::getenv("QIV_DESKTOP_BUS_STOPS")) GTEST_SKIP() << "run by TheBusStoppingMidSessionIsAnAccessProblem";
  qiv::testing::TestDesktop desktop;
  ASSERT_TRUE(desktop.ok()) << desktop.problem();
  DesktopAccessOptions options;
  // Checks more often so that the end of the bus is noticed soon. The options count because this
  // is the first open in the child's process.
  options.access_check_every = 100ms;
  auto opened = DesktopAccess::open(options);
  ASSERT_TRUE(opened) << opened.error();
  const auto& access = *opened;
  // The bus must have answered once before it is ended; otherwise a problem from the start would
  // pass for one caused by the stop.
  ASSERT_TRUE(eventually_across([&] { return !access->access_problem(); }, 30s)) << *access->access_problem();
  desktop.end_session_bus();
  ASSERT_TRUE(eventually_across(
      [&] {
        const auto problem = access->access_problem();
        // Compares only the beginning, as the rest of the text may depend on how the loss of the
        // bus was noticed.
        return problem && problem->starts_with("the accessibility bus ");
      },
      30s))
      << access->access_problem().value_or("(no problem)");
  // An operation must fail with a bus problem as well, not just the cached answer of
  // access_problem().
  auto apps = access->apps({});
  ASSERT_FALSE(apps);
  EXPECT_TRUE(apps.error().starts_with("the accessibility bus ")) << apps.error();
}

// In a process of its own: the accessibility library starts once a process.
TEST(DesktopAccessMidSession, TheBusStoppingMidSessionIsAnAccessProblem) {
  std::vector<std::string> env = qiv::testing::current_environment();
  // The child builds its own desktop, so the rest of the environment is passed on unchanged; this
  // variable just lets the child test run instead of skipping.
  env.push_back("QIV_DESKTOP_BUS_STOPS=1");
  const std::string err = ::testing::TempDir() + "desktop-bus-stops.err";
  const pid_t child = qiv::testing::spawn_tied(
      {"/proc/self/exe", "--gtest_filter=DesktopAccessChild.ABusThatStopsMidSessionIsAnAccessProblem"}, env, err);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed or stopped; see " << err;
}

}  // namespace
}  // namespace qiv::os
