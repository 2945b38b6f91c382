/*
 * Checks the DevTools pipe and the browser launch without a real browser. The pipe tests hold the
 * far ends of two OS pipes, read the framed commands and write replies by hand; since `run` blocks
 * until its reply, calls that need one go on a second thread while the test thread answers.
 * Reading a command first proves that the call was sent, so the reply, stop or closing that
 * follows meets a waiting call. The launch tests use a shell script that writes down its arguments
 * and then exits or sleeps, or look at the argument list alone.
 */
#include "qiv/browser/cdp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "qiv/browser/guard_proxy.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::browser {
namespace {

using namespace std::chrono_literals;

// The browser's side of a pipe, played by the test.
struct FakeBrowser {
  int commands = -1;  // what the pipe writes, read here
  int replies = -1;   // what the pipe reads, written here
  std::shared_ptr<CdpPipe> pipe;
  std::string pending;

  FakeBrowser() {
    // In both arrays index 0 is the read end and 1 the write end. The pipe under test gets `to[1]`
    // and `from[0]`; the test keeps the opposite ends.
    int to[2];
    int from[2];
    EXPECT_EQ(::pipe2(to, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from, O_CLOEXEC), 0);
    commands = to[0];
    replies = from[1];
    // The empty group means that no process stands behind this pipe; the descriptors are its whole
    // browser.
    pipe = CdpPipe::attach(to[1], from[0], os::ProcessGroup{});
  }
  ~FakeBrowser() {
    // The pipe is let go before the test's own ends close, so its shutdown does not depend on the
    // closing of `commands`.
    pipe.reset();
    if (commands >= 0) ::close(commands);
    close_replies();
  }
  void close_replies() {
    if (replies >= 0) ::close(replies);
    // The -1 keeps the destructor from closing the same descriptor number again after a test has
    // closed it early.
    replies = -1;
  }
  // Blocks until a whole command is there and returns it without its NUL. An empty string means
  // that the pipe ended or the read failed.
  std::string next_command() {
    while (true) {
      if (auto end = pending.find('\0'); end != std::string::npos) {
        std::string one = pending.substr(0, end);
        // One read may bring two commands, or one and a half; what follows the NUL stays in
        // `pending` for the next call.
        pending.erase(0, end + 1);
        return one;
      }
      char chunk[4096];
      const ssize_t got = ::read(commands, chunk, sizeof chunk);
      if (got <= 0) return {};
      pending.append(chunk, static_cast<std::size_t>(got));
    }
  }
  void send(std::string_view text) {
    std::string framed(text);
    framed.push_back('\0');
    // A failed ASSERT leaves this helper alone, not the calling test, which then goes on without
    // its message sent.
    ASSERT_EQ(::write(replies, framed.data(), framed.size()), static_cast<ssize_t>(framed.size()));
  }
};

TEST(CdpPipe, NumbersCommandsWritesThemInOrderAndReadsBothReplyForms) {
  FakeBrowser fake;
  auto first = std::async(std::launch::async, [&] {
    return fake.pipe->run("Target.createTarget", Json::object({{"url", "about:blank"}, {"b", 1}}), std::nullopt, {});
  });
  EXPECT_EQ(fake.next_command(), R"({"id":1,"method":"Target.createTarget","params":{"url":"about:blank","b":1}})");
  fake.send(R"({"id":1,"result":{"targetId":"T1"}})");
  ASSERT_TRUE(first.get().has_value());

  auto failed = std::async(std::launch::async, [&] {
    return fake.pipe->run("Page.navigate", Json::object({{"url", "x"}}), std::string("S1"), {});
  });
  // The session stands beside `params`, not in it, and the key is left out when no session is
  // given, as the first command shows.
  EXPECT_EQ(fake.next_command(), R"({"id":2,"method":"Page.navigate","params":{"url":"x"},"sessionId":"S1"})");
  // Just the message reaches the caller, after the method's name; the numeric code is dropped. The
  // next case has no message, and the word "error" takes its place.
  fake.send(R"({"id":2,"error":{"code":-32000,"message":"Cannot navigate"}})");
  EXPECT_EQ(failed.get(), std::unexpected(std::string("Page.navigate: Cannot navigate")));

  auto bare = std::async(std::launch::async, [&] { return fake.pipe->run("X.y", Json::object(), std::nullopt, {}); });
  // The text does not matter here, but the read does: it holds the reply back until number 3 has
  // been sent.
  fake.next_command();
  fake.send(R"({"id":3,"error":{"code":1}})");
  EXPECT_EQ(bare.get(), std::unexpected(std::string("X.y: error")));

  // A missing result is null; a later command still gets the next number.
  auto empty = std::async(std::launch::async, [&] { return fake.pipe->run("A.b", Json::object(), std::nullopt, {}); });
  EXPECT_EQ(fake.next_command(), R"({"id":4,"method":"A.b","params":{}})");
  fake.send(R"({"id":4})");
  EXPECT_EQ(empty.get(), Json(nullptr));
}

TEST(CdpPipe, AFailedWaitUsesItsNumberAndALateReplyIsDropped) {
  FakeBrowser fake;
  // This call can run on the test's own thread, since it ends by itself after 50 ms without a
  // reply.
  auto late = fake.pipe->run("Slow.call", Json::object(), std::nullopt, {}, 50ms);
  EXPECT_EQ(late, std::unexpected(std::string("Slow.call: the browser did not answer")));
  // The unanswered command still lies in the pipe. It is read out so that the next read yields
  // number 2.
  fake.next_command();
  // The late reply is written ahead of the one to number 2, so the reader meets it first and must
  // not hand it to the newer call.
  fake.send(R"({"id":1,"result":{"late":true}})");
  auto next = std::async(std::launch::async, [&] { return fake.pipe->run("Next.call", Json::object(), std::nullopt, {}); });
  EXPECT_EQ(fake.next_command(), R"({"id":2,"method":"Next.call","params":{}})");
  fake.send(R"({"id":2,"result":{"n":2}})");
  EXPECT_EQ(next.get(), Json::object({{"n", 2}}));
}

TEST(CdpPipe, AStopEndsAReplyWaitAtOnce) {
  FakeBrowser fake;
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] {
    return fake.pipe->run("Never.answered", Json::object(), std::nullopt, stop.get_token());
  });
  // Waiting for the command makes sure that the stop meets a call already sent, not one yet to
  // begin.
  fake.next_command();
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  EXPECT_EQ(waiting.get(), std::unexpected(std::string("Never.answered: cancelled")));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
}

TEST(CdpPipe, AClosedPipeFailsEveryWaitingCall) {
  FakeBrowser fake;
  auto a = std::async(std::launch::async, [&] { return fake.pipe->run("A.one", Json::object(), std::nullopt, {}); });
  auto b = std::async(std::launch::async, [&] { return fake.pipe->run("B.two", Json::object(), std::nullopt, {}); });
  fake.next_command();
  // Both commands are read before the closing, so both calls are under way. Their order is not
  // fixed, which is why the failures are compared as a set.
  fake.next_command();
  fake.close_replies();
  std::set<std::string> failures{a.get().error(), b.get().error()};
  EXPECT_EQ(failures, (std::set<std::string>{"A.one: the browser closed", "B.two: the browser closed"}));
  EXPECT_FALSE(fake.pipe->is_alive());
  // A later call, though its command is still written, gets no reply to
  // wait for: it fails at once, not after the reply wait.
  const auto asked = std::chrono::steady_clock::now();
  auto later_call = fake.pipe->run("C.three", Json::object(), std::nullopt, {});
  ASSERT_FALSE(later_call);
  EXPECT_EQ(later_call.error(), "C.three: the browser closed");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
}

TEST(CdpPipe, EventsAreKeptAndTheNewestOpenedPageIsTaken) {
  FakeBrowser fake;
  auto created = [](std::string_view target, std::string_view context, std::string_view opener) {
    return R"({"method":"Target.targetCreated","params":{"targetInfo":{"targetId":")" + std::string(target) +
           R"(","browserContextId":")" + std::string(context) + R"(","openerId":")" + std::string(opener) + R"("}}})";
  };
  fake.send(created("old", "C1", "P1"));
  // Same opener but another context: it must not be returned for C1, and it must still be there
  // after C1's pages were taken.
  fake.send(created("other", "C2", "P1"));
  fake.send(created("new", "C1", "P1"));
  fake.send(R"({"id":"not-a-number","method":"Noise"})");  // not an integer id: an event
  // Events arrive on the reader's thread; a reply after them proves they are in.
  auto sync = std::async(std::launch::async, [&] { return fake.pipe->run("Sync.now", Json::object(), std::nullopt, {}); });
  fake.next_command();
  fake.send(R"({"id":1,"result":{}})");
  ASSERT_TRUE(sync.get().has_value());
  EXPECT_EQ(fake.pipe->take_opened_target("C1", "P1"), "new");
  EXPECT_EQ(fake.pipe->take_opened_target("C1", "P1"), "old");
  EXPECT_EQ(fake.pipe->take_opened_target("C1", "P1"), std::nullopt);
  EXPECT_EQ(fake.pipe->take_opened_target("C2", "P1"), "other");

  // 129 events leave the newest 65.
  FakeBrowser busy;
  // The events are numbered 0 to 128, and each has its own opener so that it can be asked for
  // singly. Keeping the newest 65 leaves 129 - 65 = 64 as the first one kept, so P63 finds nothing
  // and P64 finds t64.
  for (int i = 0; i < 129; ++i) busy.send(created("t" + std::to_string(i), "C3", "P" + std::to_string(i)));
  auto again = std::async(std::launch::async, [&] { return busy.pipe->run("Sync.now", Json::object(), std::nullopt, {}); });
  busy.next_command();
  busy.send(R"({"id":1,"result":{}})");
  ASSERT_TRUE(again.get().has_value());
  EXPECT_EQ(busy.pipe->take_opened_target("C3", "P63"), std::nullopt);
  EXPECT_EQ(busy.pipe->take_opened_target("C3", "P64"), "t64");
  EXPECT_EQ(busy.pipe->take_opened_target("C3", "P128"), "t128");
}

TEST(CdpPipe, ALoneSurrogateInAReplyReadsAsAReplacementCharacter) {
  EXPECT_EQ(cdp_mend_surrogates(R"({"t":"a\ud800b"})"), R"({"t":"a\ufffdb"})");
  EXPECT_EQ(cdp_mend_surrogates(R"({"t":"\udc00"})"), R"({"t":"\ufffd"})");
  EXPECT_EQ(cdp_mend_surrogates(R"({"t":"\ud83d\ude00 \\ud800"})"), R"({"t":"\ud83d\ude00 \\ud800"})");
  FakeBrowser fake;
  auto title = std::async(std::launch::async, [&] { return fake.pipe->run("T.t", Json::object(), std::nullopt, {}); });
  fake.next_command();
  fake.send(R"({"id":1,"result":{"title":"a\ud800b"}})");
  // EF BF BD is U+FFFD in UTF-8. The literal is split because `b` is a hex digit and would
  // otherwise be read as part of `\xBD`.
  EXPECT_EQ(title.get(), Json::object({{"title", "a\xEF\xBF\xBD" "b"}}));
}

// A fake browser program that records its arguments, one a line.
std::filesystem::path recording_program(const std::filesystem::path& dir, std::string_view then) {
  const auto path = dir / "fake-browser";
  // The script appends, so a second run in the same folder adds to the list; read the file before
  // launching again. The temporary stream closes at the end of this statement, so the script is
  // complete on disk before it is run.
  std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> \"" << (dir / "args").string() << "\"; done\n"
                      << then << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  // A file that does not exist gives an empty list, so a program that never ran shows up as
  // missing arguments.
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(BrowserLaunch, ABrowserThatClosesAtOnceFailsAtOnceWithItsArguments) {
  testing::TempDir dir;
  // The blanks show that the path arrives as one argument, and neither of the two folders exists
  // yet, so the launch has to make both.
  const auto profile = dir.path() / "with blanks" / "fresh-1";
  // `as_root` is set outright so that the expected error is the same when the tests themselves run
  // as root.
  LaunchSettings settings{
      .program = recording_program(dir.path(), "exit 0"), .profile = profile, .headless = false, .as_root = false};
  auto launched = browser_launch(settings, {});
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error(), "could not connect to the browser: the browser closed");
  EXPECT_TRUE(std::filesystem::is_directory(profile));
  const auto args = lines_of(dir.path() / "args");
  EXPECT_EQ(args, browser_launch_arguments(settings));
  ASSERT_EQ(args.size(), 10u);
  EXPECT_EQ(args[0], "--user-data-dir=" + profile.string());
  EXPECT_EQ(args[1], "--remote-debugging-pipe");
  EXPECT_EQ(args[6], "--password-store=basic");
  EXPECT_EQ(args[8], "--webrtc-ip-handling-policy=disable_non_proxied_udp");
  EXPECT_EQ(args.back(), "about:blank");

  // For root the closing is explained, and the sandbox is still not given up.
  settings.as_root = true;
  auto as_root = browser_launch(settings, {});
  ASSERT_FALSE(as_root.has_value());
  EXPECT_EQ(as_root.error(),
            "could not connect to the browser: the browser closed: Chromium does not start for the root user while "
            "its sandbox is on, and this program keeps the sandbox on. Run qiv-desktop as an ordinary user to use "
            "the browser");
  for (const auto& arg : browser_launch_arguments(settings)) EXPECT_NE(arg, "--no-sandbox");

  settings.headless = true;
  settings.signed_in = true;
  const auto headless = browser_launch_arguments(settings);
  // Headless adds two arguments at 9 and 10, giving 10 + 2 = 12 and leaving the earlier positions
  // alone; `signed_in` changes the value at 6 and adds none.
  ASSERT_EQ(headless.size(), 12u);
  EXPECT_EQ(headless[6], "--password-store=gnome-libsecret");
  EXPECT_EQ(headless[8], "--webrtc-ip-handling-policy=disable_non_proxied_udp");
  EXPECT_EQ(headless[9], "--headless=new");
  EXPECT_EQ(headless[10], "--window-size=1280,900");
}

TEST(BrowserLaunch, ABrowserThatNeverAnswersIsEndedAfterTheWait) {
  testing::TempDir dir;
  // `exec` puts the sleep in place of the shell, so the process that was started is itself the one
  // that stays silent.
  LaunchSettings settings{.program = recording_program(dir.path(), "exec sleep 600"),
                          .profile = dir.path() / "p",
                          .start_wait = 200ms};
  auto launched = browser_launch(settings, {});
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error(), "the browser did not start within 10 s");

  settings.program = dir.path() / "missing";
  auto missing = browser_launch(settings, {});
  ASSERT_FALSE(missing.has_value());
  // The rest of the text is the system's own wording, so the beginning alone is compared.
  EXPECT_TRUE(missing.error().starts_with("could not start " + settings.program.string() + ": ")) << missing.error();
}

TEST(BrowserLaunch, AStopEndsALaunchAtOnce) {
  testing::TempDir dir;
  LaunchSettings settings{.program = recording_program(dir.path(), "exec sleep 600"), .profile = dir.path() / "p"};
  std::stop_source stop;
  auto launching = std::async(std::launch::async, [&] { return browser_launch(settings, stop.get_token()); });
  // The program has started once it wrote its arguments.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The time limit keeps a program that fails to start from hanging the test here; the stop is
  // then asked anyway.
  while (!std::filesystem::exists(dir.path() / "args") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  stop.request_stop();
  EXPECT_EQ(launching.get(), std::unexpected(std::string("cancelled")));
}

// The browser sends loopback direct unless the bypass list takes it out.
TEST(BrowserLaunch, AGuardedBrowserSendsEveryAddressThroughItsProxy) {
  auto proxy = GuardProxy::start(WebGuard{});
  ASSERT_TRUE(proxy) << proxy.error();
  // Nothing is started from these settings, so neither the program nor the profile has to exist.
  const LaunchSettings settings{.program = "chromium", .profile = "/p", .headless = false, .proxy = *proxy};
  const auto args = browser_launch_arguments(settings);
  // The 10 arguments of a visible browser and the two for the proxy, which sit at 9 and 10 and
  // push "about:blank" to 11.
  ASSERT_EQ(args.size(), 12u);
  EXPECT_EQ(args[9], "--proxy-server=http://127.0.0.1:" + std::to_string((*proxy)->port()));
  EXPECT_EQ(args[10], "--proxy-bypass-list=<-loopback>");
  EXPECT_EQ(args[11], "about:blank");
}

}  // namespace
}  // namespace qiv::browser
