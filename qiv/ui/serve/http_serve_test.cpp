/*
 * Runs the served runtime inside the test process and checks its refusals, its printed lines and
 * its way of stopping. http_serve blocks, so the tests that expect it to serve run it on another
 * thread, wait for the address line, talk to the port and then fire an interrupt by hand. The
 * lines and interrupts are shared between the two threads, each under its own mutex. Further tests
 * cover the grace setting's parsing and the real signal watch.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <future>

#include "qiv/computer/test_support.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/sdk/runtime.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/devices/mutations/mutation_records.hpp"
#include "qiv/ui/dispatch/dispatcher.hpp"
#include "qiv/ui/serve/serve_test_support.hpp"
#include "qiv/ui/serve/server.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::status_of;

// Interrupts the test gives by hand.
class HandInterrupts final : public InterruptWatch {
 public:
  // An interrupt fired while nobody waits is kept in the count and satisfies a later wait.
  void fire() {
    std::lock_guard lock(mutex_);
    ++fired_;
    cv_.notify_all();
  }
  bool wait_next(std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    // Each wait takes the next number, so the first returns after one fire and the second after
    // two, as with the console's watch. If the stop token ends the wait first, the predicate is
    // still false and so is the result.
    const std::uint64_t want = ++waited_;
    return cv_.wait(lock, stop, [&] { return fired_ >= want; });
  }

 private:
  std::mutex mutex_;
  // The _any kind is needed because only it has a wait that takes a stop token.
  std::condition_variable_any cv_;
  std::uint64_t fired_ = 0;
  std::uint64_t waited_ = 0;
};

// Lines written by the served runtime, waited for by the test.
struct Lines {
  // Guards both vectors, as the runtime adds lines from its thread while the test reads them.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> out, err;

  ServeOutput output() {
    // The callbacks hold a pointer to this object, so it must outlive the http_serve call that was
    // given them.
    return ServeOutput{.out = [this](std::string_view l) { add(out, l); }, .err = [this](std::string_view l) { add(err, l); }};
  }
  void add(std::vector<std::string>& to, std::string_view line) {
    std::lock_guard lock(mutex);
    to.emplace_back(line);
    cv.notify_all();
  }
  bool wait_for(std::vector<std::string>& in, std::size_t count) {
    std::unique_lock lock(mutex);
    // The count is the total so far and not the number of new lines, so lines written before the
    // call count too. False means 20 s went by.
    return cv.wait_for(lock, 20s, [&] { return in.size() >= count; });
  }
  std::vector<std::string> errors() {
    // Returns a copy made under the lock, so a test can compare it while the runtime may still
    // write.
    std::lock_guard lock(mutex);
    return err;
  }
};

// Gives each test an engine and store, with helpers that plant client changes directly in the
// store. Its lines and interrupts are members, so they outlive a runtime started within a test.
class HttpServeTest : public ::testing::Test, protected testing::HostFixture {
 protected:
  HostOptions options(WorkStop stop = {}) {
    HostOptions o;
    o.engine = next_engine();
    o.dispatcher = method_dispatcher();
    o.work_stop = std::move(stop);
    return with_host_defaults(std::move(o));
  }
  // The start-up refusal by the words it is shown with.
  std::expected<void, std::string> serve_now(ServeSettings settings) {
    // Nothing can fire these interrupts, and the call runs on the test's own thread, so use it
    // only for settings that must be refused: accepted ones would serve on without an end.
    HandInterrupts interrupts;
    auto served = http_serve(options(), std::move(settings), lines.output(), interrupts, std::nullopt);
    if (!served) return std::unexpected(served.error().full_text());
    return {};
  }
  // A device's project.create left accepted and not finished, as a
  // runtime that stopped while it ran leaves it; its record's id.
  std::string accept_change(const std::string& counter, const std::string& name) {
    const Json input{{"name", name}};
    const MutationRequest request{.epoch = "e1",
                                  .counter = counter,
                                  .operation = "project.create",
                                  .target = "",
                                  .input_digest = sha256_hex(print_json(input)),
                                  .input = input};
    const std::string id = mutation_id("d1", "e1", std::stoull(counter));
    // The change and the device's highest counter go in together, so the store holds both for the
    // counter given.
    const std::vector<store::RecordPut> puts{
        {std::string(kClientMutationKind), id, "d1", mutation_record("d1", request, receipt_accepted_now())},
        {std::string(kClientMutationHighwaterKind), highwater_id("d1", "e1"), "d1", Json{{"counter", counter}}}};
    EXPECT_TRUE(store::store_record_put_many(*store, puts));
    return id;
  }
  std::string change_status(const std::string& id) {
    auto got = store::store_record_get(*store, kClientMutationKind, id);
    // A failed read and a missing record both give "(none)", so a comparison with a real status
    // simply fails.
    if (!got || !*got) return "(none)";
    return (**got)["receipt"].value("status", "");
  }
  // Another device's record that does not read as JSON: the changes can
  // no longer be looked for.
  void damage_changes() {
    // Written by SQL straight into the database, since the bad text is not a Json value a record
    // could be put with. Its scope d0 keeps it apart from the d1 changes of accept_change.
    store::testing::RawDb db(store->root() / "meta.db");
    db.exec("INSERT INTO records(kind, id, scope, updated_at, json) VALUES ('" + std::string(kClientMutationKind) +
            "', 'd0:e1:1', 'd0', '2026-01-01T00:00:00Z', 'not json')");
  }
  Lines lines;
  HandInterrupts interrupts;
};

TEST_F(HttpServeTest, StartUpRefusals) {
  struct Case {
    std::string address;
    bool tokens;
    bool pairing;
    bool computer;
    std::string error;
  };
  // Each row breaks a single rule, so the order in which http_serve checks them does not affect
  // the expected words.
  const std::vector<Case> cases = {
      {"unix:/tmp/q.sock", false, false, false, "a Unix socket serves with saved access tokens only"},
      {"127.0.0.1:0", false, true, false, "account pairing needs saved access tokens"},
      {"127.0.0.1:0", true, false, true,
       "this app lets agents use the computer; a runtime other machines connect to must not "
       "(QivBuilder::computer(false) when serving with tokens)"},
  };
  for (const auto& c : cases) {
    ServeSettings s{.address = c.address,
                    .account_pairing = c.pairing ? std::optional(HostedPairing{}) : std::nullopt,
                    .computer_use = c.computer};
    if (c.tokens) s.access_file = dir / "home" / "access.json";
    auto served = serve_now(s);
    ASSERT_FALSE(served) << c.error;
    EXPECT_EQ(served.error(), c.error);
  }
  // 65536 is one past the largest port, and "8o" ends in a letter, so a number followed by other
  // text is refused as well.
  for (const std::string address : {"127.0.0.1:99999", "127.0.0.1:65536", "127.0.0.1:", "127.0.0.1:-1", "127.0.0.1:8o"}) {
    auto served = serve_now(ServeSettings{.address = address});
    ASSERT_FALSE(served) << address;
    EXPECT_EQ(served.error(), address + ": the port is not a number from 0 to 65535");
  }
  // The prefix check is by exact case, so "Unix:" passes the rule about sockets and fails later as
  // an address. Just the start of the message is compared.
  auto unbindable = serve_now(ServeSettings{.address = "Unix:/x"});
  ASSERT_FALSE(unbindable);
  EXPECT_TRUE(unbindable.error().starts_with("Unix:/x: ")) << unbindable.error();
}

// A runtime that holds a Computer state is refused with tokens as the
// setting is, whatever the setting says.
TEST_F(HttpServeTest, ARuntimeHoldingAComputerStateIsNotServedWithTokens) {
  computer::scripted::Rig rig(std::filesystem::path{});
  rebuild_engine([&](sdk::QivBuilder& builder) { builder.computer_state(rig.state); });
  // computer_use is left unset here, so the refusal can come only from the host's own state.
  ServeSettings s{.address = "127.0.0.1:0"};
  s.access_file = dir / "home" / "access.json";
  auto served = serve_now(s);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(),
            "this app lets agents use the computer; a runtime other machines connect to must not "
            "(QivBuilder::computer(false) when serving with tokens)");
}

// Client changes that cannot be looked for are not served over: the start
// ends with the store's error and prints no address.
TEST_F(HttpServeTest, AStartThatCannotLookForAcceptedClientChangesEndsWithTheError) {
  damage_changes();
  // Makes the same read fail here first, to have the store's error that the start is expected to
  // pass on.
  const auto expected = store::store_record_list(*store, kClientMutationKind);
  ASSERT_FALSE(expected);
  // Runs on another thread so that a start which wrongly goes on serving fails the test and does
  // not hang it.
  auto served = std::async(std::launch::async, [&] {
    return http_serve(options(), ServeSettings{}, lines.output(), interrupts, "0");
  });
  if (served.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the start went on serving";
    // Lets the runtime stop, as get() below would otherwise wait forever.
    interrupts.fire();
  }
  const auto outcome = served.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().full_text(), ui_error(expected.error()).full_text());
  std::lock_guard lock(lines.mutex);
  EXPECT_TRUE(lines.out.empty());
}

// The future comes from std::async, so destroying it waits for http_serve to return. A test must
// therefore fire an interrupt before it leaves.
struct Running {
  std::future<std::expected<void, UiError>> done;
  std::uint16_t port = 0;
};

class ServedLifeTest : public HttpServeTest {
 protected:
  Running run(std::optional<std::string> grace, WorkStop stop = {}, ServeSettings settings = {}) {
    Running r;
    // Grace, stop and settings are copied into the task, which may run on after run() returns;
    // lines and interrupts are reached through the fixture.
    r.done = std::async(std::launch::async, [this, grace, stop, settings]() mutable {
      return http_serve(options(std::move(stop)), settings, lines.output(), interrupts, grace);
    });
    // The address is the first line on out, so once it is there the server accepts connections and
    // its port can be read.
    EXPECT_TRUE(lines.wait_for(lines.out, 1));
    std::lock_guard lock(lines.mutex);
    // "http://127.0.0.1:{port}/" and, without saved tokens, "?token=" and 32 hex.
    const std::string& line = lines.out.front();
    const std::string_view prefix = "http://127.0.0.1:";
    EXPECT_TRUE(line.starts_with(prefix)) << line;
    const auto slash = line.find('/', prefix.size());
    r.port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size(), slash - prefix.size())));
    const std::string rest = line.substr(slash);
    if (settings.access_file) {
      EXPECT_EQ(rest, "/");
    } else {
      // "/?" is 2 characters, "token=" 6 and the token 32, so the rest is 40 long.
      EXPECT_EQ(rest.size(), 2 + 6 + 32) << line;
      EXPECT_TRUE(rest.starts_with("/?token=")) << line;
      // The search starts at 8, just past "/?token=", so only the token must be lowercase hex.
      EXPECT_EQ(rest.find_first_not_of("0123456789abcdef", 8), std::string::npos) << line;
    }
    return r;
  }
  std::string health(std::uint16_t port) {
    RawClient client(port);
    client.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    return client.read_answer();
  }
};

TEST_F(ServedLifeTest, PrintsTheOneTimeAddressServesAndStopsInTime) {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> processes{false};
  // The work runs until it is cancelled, so the drain ends well within its 7 s. The blanks around
  // the 7 show that the setting is trimmed.
  auto r = run(" 7 ", WorkStop{.cancel = [&] { cancelled = true; },
                               .running = [&] { return !cancelled.load(); },
                               .stop_processes = [&] { processes = true; }});
  EXPECT_EQ(status_of(health(r.port)), "200 OK");
  interrupts.fire();
  ASSERT_EQ(r.done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(r.done.get());
  // A single line proves that the work ended in time, as running out of grace would add a second
  // one.
  EXPECT_EQ(lines.errors(), std::vector<std::string>{"stopping: letting work reach a safe point (up to 7s)"});
  EXPECT_TRUE(processes.load());
  // A new connection must fail, which shows that the listener is gone once http_serve has
  // returned.
  RawClient after(r.port);
  EXPECT_FALSE(after.connected());
}

TEST_F(ServedLifeTest, NoGraceReportsWorkStillRunning) {
  // Work that never ends, with a grace of 0, makes the drain give up at once, so no second
  // interrupt is needed.
  auto r = run("0", WorkStop{.cancel = {}, .running = [] { return true; }, .stop_processes = {}});
  interrupts.fire();
  ASSERT_EQ(r.done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(r.done.get());
  EXPECT_EQ(lines.errors(), (std::vector<std::string>{"stopping: letting work reach a safe point (up to 0s)",
                                                      "stopping: some work did not reach a safe point in time"}));
}

TEST_F(ServedLifeTest, ASecondInterruptStopsNowAndCutsOpenStreams) {
  std::atomic<bool> processes{false};
  // The work never reports an end, so before the 7 s are over only the second interrupt can finish
  // the stop.
  auto r = run("7", WorkStop{.cancel = {}, .running = [] { return true; }, .stop_processes = [&] { processes = true; }});
  RawClient stream(r.port);
  // An unfinished request holds its connection open until the stop cuts it.
  stream.send("GET /health HTTP/1.1\r\n");
  interrupts.fire();
  // Waits for the first stop line, so the second interrupt arrives while the drain is under way.
  ASSERT_TRUE(lines.wait_for(lines.err, 1));
  interrupts.fire();
  ASSERT_EQ(r.done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(r.done.get());
  EXPECT_EQ(lines.errors(), (std::vector<std::string>{"stopping: letting work reach a safe point (up to 7s)",
                                                      "stopping now"}));
  // A stop cut short skips the step that ends processes, unlike the one that finishes in time.
  EXPECT_FALSE(processes.load());
  // The connection closes without a byte of answer, since its request was never completed.
  EXPECT_EQ(stream.read_until_close(5s), "");
}

TEST_F(ServedLifeTest, SavedTokensPrintTheListenerAndWarnWhenEmpty) {
  ServeSettings s;
  s.access_file = dir / "home" / "access.json";
  auto r = run("0", {}, s);
  {
    std::lock_guard lock(lines.mutex);
    EXPECT_EQ(lines.out.front(), "http://127.0.0.1:" + std::to_string(r.port) + "/");
    // The warning is written before the address line, so it is already here when run() returns,
    // and no stop line can have joined it yet.
    ASSERT_EQ(lines.err.size(), 1u);
    EXPECT_EQ(lines.err[0], "no access tokens in " + s.access_file->string() + " yet: create one, or every client is refused");
  }
  interrupts.fire();
  ASSERT_EQ(r.done.wait_for(20s), std::future_status::ready);
}

// A change left accepted is finished before the address is printed, and
// one accepted while serving by the next tick; ticks that cannot look for
// the changes give way to the ones after them.
TEST_F(ServedLifeTest, AcceptedClientChangesAreFinishedAtTheStartAndAtTheTicks) {
  const auto before = accept_change("1", "Garden");
  auto r = run("0");
  // Checked without waiting: run() returns only after the address is printed, and the change must
  // be finished by then.
  EXPECT_EQ(change_status(before), "completed");

  damage_changes();
  const auto during = accept_change("2", "Shed");
  std::this_thread::sleep_for(1s);  // four ticks
  // Still accepted after several ticks, because the damaged row makes every look for changes fail.
  EXPECT_EQ(change_status(during), "accepted");
  // With the damaged row gone the next look succeeds, which shows that the failed ticks did not
  // end the ticking.
  ASSERT_TRUE(store::store_record_delete(*store, kClientMutationKind, "d0:e1:1"));
  EXPECT_TRUE(qiv::testing::eventually([&] { return change_status(during) == "completed"; }, 10s))
      << change_status(during);

  interrupts.fire();
  ASSERT_EQ(r.done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(r.done.get());
}

TEST(StopGracePeriod, TableOfSettings) {
  struct Case {
    std::optional<std::string> value;
    long seconds;
  };
  // 18446744073709551616 is 2^64, one more than 64 bits hold, so it falls back to 25 as "7s" and
  // "-7" do. "+7" is read as 7, but a lone "+" has no digits.
  for (const auto& c : std::vector<Case>{{std::nullopt, 25}, {" 7 ", 7}, {"+7", 7}, {"-7", 25}, {"7s", 25},
                                         {"", 25}, {"+", 25}, {"0", 0}, {"18446744073709551616", 25}}) {
    EXPECT_EQ(stop_grace_period(c.value).count(), c.seconds) << c.value.value_or("(unset)");
  }
}

TEST(ConsoleInterrupts, EachWaitTakesOneMoreInterrupt) {
  // The watch must exist before the first raise: it replaces the default action of SIGINT, which
  // would end the test process.
  auto watch = console_interrupts();
  std::raise(SIGINT);
  // The signal came before this wait but after the watch was made, so it counts and the wait
  // returns at once.
  EXPECT_TRUE(watch->wait_next({}));
  std::stop_source stop;
  auto second = std::async(std::launch::async, [&] { return watch->wait_next(stop.get_token()); });
  std::raise(SIGINT);
  EXPECT_TRUE(second.get());
  stop.request_stop();
  // Both signals are used up and the token is already stopped, so this third wait ends with false.
  EXPECT_FALSE(watch->wait_next(stop.get_token()));
}

}  // namespace
}  // namespace qiv::ui
