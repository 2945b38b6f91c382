/*
 * Checks a terminal's output buffer, the table that runs programs on terminals, and the choice of
 * a default shell. The buffer tests append bytes directly and compare what since() answers for an
 * offset. The table tests start real child processes, whose output and exit arrive as events in a
 * shared hub; helpers poll it with a time limit. Positions are byte cursors counted from the
 * terminal's start, and they tie history, read-back and live events together.
 */
#include "qiv/ui/resources/terminals.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/resources/services.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/error_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
using qiv::testing::eventually;

const std::string kGen = "g";

// since() answers from the asked offset or, when that byte is gone or lies inside a character,
// from the next usable one, with gap set. An offset past the cursor is answered at the cursor,
// with no data and no gap.
TEST(TerminalOutputTest, TheWindowKeepsTheLastBytesAndReadsFromAnyOffset) {
  struct Case {
    const char* name;
    std::vector<std::string> appended;
    std::uint64_t offset;
    std::uint64_t base;
    std::uint64_t cursor;
    bool gap;
    std::size_t data_bytes;
  };
  const std::string eacute = "\xC3\xA9";
  // 262,144 bytes are kept, so 300,000 appended leave 300,000 - 262,144 = 37,856 as the oldest
  // offset. In the character case a is at 0, é at 1 and 2, b at 3: asking for 2 lands in é, so the
  // answer starts at 3 with one byte.
  const Case cases[] = {
      {"300,000 bytes, read from 0", {std::string(300'000, 'x')}, 0, 37'856, 300'000, true, 262'144},
      {"exactly the kept size is not trimmed", {std::string(262'144, 'x')}, 0, 0, 262'144, false, 262'144},
      {"one more drops the oldest byte", {std::string(262'144, 'x'), "y"}, 0, 1, 262'145, true, 262'144},
      {"inside a character starts at the next one", {"a" + eacute + "b"}, 2, 3, 4, true, 1},
      {"beyond the cursor", {"abc"}, 10, 3, 3, false, 0},
      {"at the cursor of a quiet terminal", {"abc"}, 3, 3, 3, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalOutput output;
    for (const auto& piece : c.appended) output.append(piece);
    const TerminalReadBack back = output.since(kGen, c.offset);
    EXPECT_EQ(back.base, c.base);
    EXPECT_EQ(back.cursor, c.cursor);
    EXPECT_EQ(back.gap, c.gap);
    EXPECT_EQ(back.data.size(), c.data_bytes);
    EXPECT_EQ(back.generation, kGen);
    EXPECT_FALSE(back.ended);
  }
}

// 2 + 262,143 bytes are one more than is kept, so the first byte of é is dropped. The history
// shows the orphaned second byte as a replacement character, while since() skips it and starts at
// offset 2.
TEST(TerminalOutputTest, TheHistoryStartsAtTheFirstKeptByteEvenInsideACharacter) {
  TerminalOutput output;
  output.append("\xC3\xA9");
  output.append(std::string(262'143, 'x'));  // the oldest kept byte is now the é's second
  EXPECT_EQ(output.kept().history.substr(0, 4), "\xEF\xBF\xBDx");  // U+FFFD
  const TerminalReadBack back = output.since(kGen, 0);
  EXPECT_EQ(back.base, 2u);
  EXPECT_TRUE(back.gap);
  EXPECT_EQ(back.data, std::string(262'143, 'x'));
  output.end();
  EXPECT_TRUE(output.since(kGen, 0).ended);
}

class TerminalTableTest : public ::testing::Test {
 protected:
  ResourceRef watcher(const std::string& session) {
    return ResourceRef{{"rt", "p1", session}, ResourceKind::terminal, "", ChatAuthority{}};
  }
  TerminalLaunch launch(std::string script, const std::string& session = "s1") {
    return TerminalLaunch{.cwd = dir.path().string(), .watcher = watcher(session),
                          .argv = {"/bin/sh", "-c", std::move(script)}};
  }
  // Copies the hub's events from the start on each call, so a polling caller sees new ones; a hub
  // that answers nothing gives an empty list.
  std::vector<Json> events() {
    std::vector<Json> out;
    if (auto kept = hub->events_after(0)) {
      for (const auto& e : *kept) out.push_back(*e);
    }
    return out;
  }
  // Polls up to 20 seconds for an exit event addressed to the session. Tests read the collected
  // output afterwards, so they rely on the exit not overtaking the last data.
  bool exited(const std::string& session) {
    return eventually(
        [&] {
          for (const Json& e : events()) {
            if (e.value("session", "") == session && e.contains("exit")) return true;
          }
          return false;
        },
        20s);
  }
  // Everything the Terminal printed, as its events to `session` carried it.
  std::string printed_to(const std::string& session) {
    std::string out;
    for (const Json& e : events()) {
      if (e.value("session", "") == session && e.contains("data")) out += e["data"].get<std::string>();
    }
    return out;
  }

  qiv::testing::TempDir dir;
  std::shared_ptr<HostEventHub> hub = std::make_shared<HostEventHub>();
  // Declared before the table, which is built from it: members are destroyed in reverse order, so
  // the table goes first.
  ResourceRegistry registry;
  TerminalTable table{registry};
};

// The script blocks in read until the write below, so nothing is printed before the second watcher
// joins. That makes the empty history and cursor 0 certain and lets both watchers be compared from
// the first byte.
TEST_F(TerminalTableTest, EveryWatcherGetsTheSameOutputUnderItsOwnSessionAndRef) {
  auto opened = table.open(hub, launch("read line; echo got-$line"));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(std::regex_match(opened->session, std::regex("term-[0-9a-f]{8}"))) << opened->session;
  EXPECT_TRUE(std::regex_match(opened->generation, std::regex("[0-9a-f]{32}"))) << opened->generation;
  EXPECT_EQ(to_json(*opened).dump(),
            Json({{"session", opened->session}, {"generation", opened->generation}, {"cwd", dir.path().string()},
                  {"history", ""}, {"cursor", 0}, {"ended", false}, {"reattached", false}})
                .dump());
  ResourceRef second = watcher("s2");
  second.id = opened->session;
  table.watch("p1", opened->session, second);
  // The carriage return is what Enter sends; the terminal turns it into the newline that read
  // waits for. An echo of the typed text holds no got-it, so that must come from the script.
  ASSERT_TRUE(table.write(opened->session, "it\r", {}));
  ASSERT_TRUE(exited("s1"));
  ASSERT_TRUE(exited("s2"));

  std::vector<Json> to_first, to_second;
  for (const Json& e : events()) {
    EXPECT_EQ(e["kind"], "term");
    EXPECT_EQ(e["generation"], opened->generation);
    Json ref = e["ref"];
    EXPECT_EQ(ref["id"], opened->session);
    EXPECT_EQ(ref["location"]["session"], e["session"]);
    if (!e.contains("data")) continue;
    (e["session"] == "s1" ? to_first : to_second).push_back(Json{{"data", e["data"]}, {"cursor", e["cursor"]}});
  }
  // Pieces and cursors are compared, not just the joined text, so both watchers must get the
  // output cut at the same places.
  EXPECT_EQ(Json(to_first).dump(), Json(to_second).dump());
  EXPECT_NE(printed_to("s1").find("got-it"), std::string::npos) << printed_to("s1");

  auto back = table.read_output(opened->session, opened->generation, 0);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->ended);
  EXPECT_NE(back->data.find("got-it"), std::string::npos);
  EXPECT_EQ(back->cursor, to_first.back()["cursor"].get<std::uint64_t>());
}

TEST_F(TerminalTableTest, TheUncheckedOperationsRefuseWhatIsNotThere) {
  EXPECT_EQ(table.open(hub, TerminalLaunch{.cwd = dir.path().string(), .watcher = watcher("s1")}).error(),
            "nothing to run");
  // The refused open must leave no watcher behind under the empty id it was launched with.
  EXPECT_TRUE(registry.subscribers({ResourceKind::terminal, "p1", ""}).empty());
  EXPECT_EQ(table.read_output("term-00000000", "", 0).error(), "no terminal `term-00000000`");
  EXPECT_EQ(table.write("term-00000000", "x", {}).error(), "no terminal `term-00000000`");
  EXPECT_EQ(table.resize("term-00000000", 2, 2).error(), "no terminal `term-00000000`");
  table.remove("term-00000000");

  // The sleep outlasts the 20 seconds that exited() waits, so the exit event at the end of the
  // test must come from the removal, not from the script finishing.
  auto opened = table.open(hub, launch("sleep 30"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(table.read_output(opened->session, "another", 0).error(), "that terminal generation ended");
  table.remove(opened->session);
  // The watchers stay until the registry lets them go.
  EXPECT_EQ(registry.subscribers({ResourceKind::terminal, "p1", opened->session}).size(), 1u);
  EXPECT_EQ(table.read_output(opened->session, opened->generation, 0).error(),
            "no terminal `" + opened->session + "`");
  EXPECT_TRUE(exited("s1"));
}

// The parent's PATH is cleared too, hence the full program paths. LC_ALL=C applies to sort alone,
// so env does not print it. B is given twice and the later value wins; TERM appears without being
// asked for.
TEST_F(TerminalTableTest, LaunchPairsAndAClearedEnvironmentReachTheChild) {
  TerminalLaunch cleared = launch("/usr/bin/env | LC_ALL=C /usr/bin/sort");
  cleared.clear_env = true;
  cleared.env = {{"B", "1"}, {"B", "2"}};
  auto opened = table.open(hub, cleared);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(exited("s1"));
  std::string printed = printed_to("s1");
  std::erase(printed, '\r');
  // /bin/sh sets PWD itself.
  EXPECT_EQ(printed, "B=2\nPWD=" + dir.path().string() + "\nTERM=xterm-256color\n");
}

// What `tmux -S socket …` prints.
std::string tmux_says(const std::filesystem::path& socket, const std::string& command) {
  // Standard error is joined to the output, so a tmux failure comes back as text and shows in the
  // test's message.
  const std::string line = "tmux -S '" + socket.string() + "' " + command + " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(line.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

TEST_F(TerminalTableTest, TmuxOnTheTerminalSeesItsSizeAndItsInput) {
  const auto socket = dir.path() / "tmux.sock";
  TerminalLaunch on_tmux = launch("");
  on_tmux.argv = {"tmux", "-S", socket.string(), "-f", "/dev/null", "new-session", "/bin/sh"};
  auto opened = table.open(hub, on_tmux);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(eventually([&] { return tmux_says(socket, "list-clients").find("/dev/pts") != std::string::npos; }, 20s));
  ASSERT_TRUE(table.resize(opened->session, 100, 30));
  EXPECT_TRUE(eventually(
      [&] { return tmux_says(socket, "display -p '#{client_width}x#{client_height}'") == "100x30\n"; }, 20s))
      << tmux_says(socket, "display -p '#{client_width}x#{client_height}'");
  // The typed text holds $((2+3)), so its echo does not match; typed-5 shows that the shell ran
  // the line.
  ASSERT_TRUE(table.write(opened->session, "echo typed-$((2+3))\r", {}));
  EXPECT_TRUE(eventually([&] { return tmux_says(socket, "capture-pane -p").find("typed-5") != std::string::npos; }, 20s))
      << tmux_says(socket, "capture-pane -p");
  // The tmux server runs apart from the client on the terminal and would outlive it, so it is
  // stopped explicitly.
  tmux_says(socket, "kill-server");
  table.remove(opened->session);
}

// Points SHELL at /bin/sh while a test runs, so that a project's terminal does not depend on the
// user's own shell.
class ProjectTerminalTest : public TerminalTableTest {
 protected:
  void SetUp() override {
    const char* shell = std::getenv("SHELL");
    // The text is copied because setenv may invalidate the pointer getenv gave. An unset variable
    // is kept as nullopt, distinct from an empty one, so that TearDown can unset it again.
    saved_shell = shell ? std::optional<std::string>(shell) : std::nullopt;
    ::setenv("SHELL", "/bin/sh", 1);
  }
  void TearDown() override {
    if (saved_shell) {
      ::setenv("SHELL", saved_shell->c_str(), 1);
    } else {
      ::unsetenv("SHELL");
    }
  }
  std::optional<std::string> saved_shell;
};

TEST_F(ProjectTerminalTest, ASecondOpenReattachesAndACloseStartsAfresh) {
  auto first = table.open_for_resource(hub, "p1", dir.path(), 100, 30);
  ASSERT_TRUE(first) << first.error();
  ResourceRef ref = watcher("s1");
  ref.id = first->session;
  table.watch("p1", first->session, ref);
  ASSERT_TRUE(table.write_in_project("p1", first->session, "echo mark-$((6*7))\r", {}));
  ASSERT_TRUE(eventually([&] { return printed_to("s1").find("mark-42") != std::string::npos; }, 20s));

  auto again = table.open_for_resource(hub, "p1", dir.path(), 80, 24);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->session, first->session);
  EXPECT_EQ(again->generation, first->generation);
  EXPECT_TRUE(again->reattached);
  EXPECT_NE(again->history.find("mark-42"), std::string::npos);
  auto back = table.read_output_in_project("p1", first->session, first->generation, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(again->cursor, back->cursor);
  // The same shell: its output was printed once.
  EXPECT_EQ(printed_to("s1").find("mark-42"), printed_to("s1").rfind("mark-42"));
  auto attached = table.attach(first->session);
  ASSERT_TRUE(attached);
  EXPECT_TRUE(attached->reattached);
  EXPECT_FALSE(table.attach("term-00000000"));

  ASSERT_TRUE(table.close_in_project("p1", first->session));
  EXPECT_TRUE(exited("s1"));
  auto fresh = table.open_for_resource(hub, "p1", dir.path(), 80, 24);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->session, first->session);
  EXPECT_NE(fresh->generation, first->generation);
  EXPECT_FALSE(fresh->reattached);
  // Closing an id the table does not know counts as success; a terminal outside the project is
  // refused instead.
  EXPECT_TRUE(table.close_in_project("p1", "term-00000000"));
}

// What a re-attach answers and what its watcher hears after it are one
// stream: the history ends at the cursor, and the events past the cursor go
// on from there, so no byte printed in between is lost or shown twice.
TEST_F(TerminalTableTest, EveryReattachJoinsItsHistoryToTheLiveOutputWithoutLosingAByte) {
  // The lines make 10*3 + 90*4 + 900*5 + 3,000*6 = 22,890 bytes with their line ends. That is
  // below the 262,144 kept, so a history must reach back to the first byte; output beyond the kept
  // size would break the comparison.
  constexpr int kLines = 4'000;
  auto opened = table.open(hub, launch("i=0; while [ $i -lt " + std::to_string(kLines) + " ]; do echo $i; i=$((i+1)); done"));
  ASSERT_TRUE(opened) << opened.error();
  struct Attached {
    std::string history;
    std::uint64_t cursor;
  };
  std::vector<Attached> attaches;
  // Re-attaches repeatedly while the script prints, to meet the stream at different cursors. The
  // answer that says ended is kept too before the loop stops.
  while (true) {
    auto again = table.attach(opened->session);
    ASSERT_TRUE(again);
    attaches.push_back({std::move(again->history), again->cursor});
    if (again->ended) break;
  }
  ASSERT_TRUE(exited("s1"));
  std::vector<std::pair<std::uint64_t, std::string>> live;
  for (const Json& e : events()) {
    if (e.value("session", "") == "s1" && e.contains("data")) {
      live.emplace_back(e["cursor"].get<std::uint64_t>(), e["data"].get<std::string>());
    }
  }
  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += std::to_string(i) + "\r\n";
  for (std::size_t n = 0; n < attaches.size(); ++n) {
    std::string whole = attaches[n].history;
    for (const auto& [cursor, data] : live) {
      if (cursor > attaches[n].cursor) whole += data;
    }
    ASSERT_EQ(whole, expected) << "attach " << n << " of " << attaches.size() << " at cursor " << attaches[n].cursor
                               << " with " << attaches[n].history.size() << " bytes of history";
  }
}

TEST_F(ProjectTerminalTest, TheCheckedOperationsDifferFromTheirUncheckedTwins) {
  // Opened by launch rather than for a project, so the checked calls refuse it although its
  // watcher names p1. The script exits at once; the refusals must not depend on whether it still
  // runs.
  auto outside = table.open(hub, launch("exit 0"));
  ASSERT_TRUE(outside);
  const std::string& id = outside->session;
  const std::string not_here = "no terminal `" + id + "` in this project";
  EXPECT_EQ(table.read_output_in_project("p1", id, outside->generation, 0).error(), not_here);
  EXPECT_EQ(table.write_in_project("p1", id, "x", {}).error(), not_here);
  EXPECT_EQ(table.resize_in_project("p1", id, 10, 10).error(), not_here);
  EXPECT_EQ(table.close_in_project("p1", id).error(), "terminal `" + id + "` belongs to another project");

  auto keyed = table.open_for_resource(hub, "p1", dir.path(), 80, 24);
  ASSERT_TRUE(keyed);
  EXPECT_EQ(table.read_output_in_project("p2", keyed->session, keyed->generation, 0).error(),
            "no terminal `" + keyed->session + "` in this project");
  ASSERT_TRUE(table.write_in_project("p1", keyed->session, "exit\r", {}));
  ASSERT_TRUE(eventually(
      [&] {
        auto back = table.read_output_in_project("p1", keyed->session, keyed->generation, 0);
        return back && back->ended;
      },
      20s));
  EXPECT_EQ(table.write_in_project("p1", keyed->session, "x", {}).error(), "that terminal ended");
  // The unchecked write is attempted: the closed terminal answers for itself.
  EXPECT_EQ(table.write(keyed->session, "x", {}).error(), "the terminal is closed");
}

TEST(DefaultShellTest, ShellThenThePasswordEntryThenBinSh) {
  const char* shell = std::getenv("SHELL");
  const std::optional<std::string> saved = shell ? std::optional<std::string>(shell) : std::nullopt;
  ::setenv("SHELL", "/bin/sh", 1);
  EXPECT_EQ(default_shell(), "/bin/sh");
  ::setenv("SHELL", "/no/such/shell", 1);
  // The fallback depends on the machine, so the checks ask just that the unusable SHELL was passed
  // over and that the answer is an absolute path.
  const std::string fallback = default_shell();
  EXPECT_NE(fallback, "/no/such/shell");
  EXPECT_EQ(fallback.front(), '/');
  // The checks above are EXPECT, which let the test go on after a failure, so the variable is
  // restored either way.
  if (saved) {
    ::setenv("SHELL", saved->c_str(), 1);
  } else {
    ::unsetenv("SHELL");
  }
}

}  // namespace
}  // namespace qiv::ui
