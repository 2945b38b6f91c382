/*
 * Runs the setup jobs against shell scripts, a fake Ollama service and account sources, and
 * compares the events a page would get. `start` hands a request to `SetupJobs` with the publisher
 * of `Events`, job threads fill that collector, and `of` waits there for the final event. `jobs()`
 * copies the settings at its first call, so a test changes `settings_` before that; `env_` is
 * reached through a pointer and may change between jobs. The account tests come in two kinds, over
 * in-memory fakes and over the real account store, and the last test goes through the desktop
 * host.
 */
#include "app/setup_jobs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/builder.hpp"
#include "qiv/connect/keys/api_key_store.hpp"
#include "qiv/connect/secrets/secret_store.hpp"
#include "qiv/core/limited_stop.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/model/cli/codex_app/scripted_server.hpp"
#include "qiv/model/cli/real_tools.hpp"
#include "qiv/model/key_source.hpp"
#include "qiv/testing/fake_cli_tool.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/fake_ollama_service.hpp"
#include "qiv/testing/fifo_witness.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/app/host_options.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::app {
namespace {

using namespace std::chrono_literals;

// The job events as the page would see them; waits for a job's final event.
// Counts and final states are kept as they come, so a wait costs the same
// however many lines a job has printed (30,000 in one test).
class Events {
 public:
  // The callback keeps a pointer to this object and is called on job threads, so the collector has
  // to stay alive while jobs report.
  JobPublish publish() {
    return [this](Json payload) {
      std::lock_guard lock(mutex_);
      const auto id = payload["id"].get<std::uint64_t>();
      ++counts_[id];
      // Any state but "running" counts as final, so "done", "failed" and the event of a cancel all
      // release a waiting `of`.
      if (payload["state"] != "running") finished_.insert(id);
      events_.push_back(std::move(payload));
      changed_.notify_all();
    };
  }
  // Every event of the job once its final one has come (at most 60 s).
  std::vector<Json> of(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    // The result of the wait is not looked at: after a time-out the events so far are returned,
    // and the test fails on its comparison instead of hanging.
    changed_.wait_for(lock, 60s, [&] { return finished_.contains(id); });
    std::vector<Json> out;
    for (const auto& e : events_)
      if (e["id"] == id) out.push_back(e);
    return out;
  }
  // Waits until the job has published `count` events.
  void wait_for(std::uint64_t id, std::size_t count) {
    std::unique_lock lock(mutex_);
    // At least `count`, since more may have come before the waiter wakes. An id not heard of yet
    // starts at zero.
    changed_.wait_for(lock, 60s, [&] { return counts_[id] >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> events_;
  std::map<std::uint64_t, std::size_t> counts_;
  std::set<std::uint64_t> finished_;
};

// Flattens events to "state:text", such as "running:two". Ids and percents are lost, so tests that
// care about those compare the JSON.
std::vector<std::string> texts(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["state"].get<std::string>() + ":" + e["text"].get<std::string>());
  return out;
}

using Witness = qiv::testing::FifoWitness;

// Gives a test its own folder, environment and settings, with one `SetupJobs` made on first use.
class SetupJobsTest : public ::testing::Test {
 protected:
  SetupJobsTest() {
    // Lookups see the system's folders and a home inside the test's folder, whatever PATH and HOME
    // the person running the tests has.
    env_.set("PATH", "/usr/bin:/bin");
    env_.set("HOME", (dir_ / "home").string());
    // The jobs keep this pointer, so a variable set later, such as QIV_CLAUDE_BIN, is seen by jobs
    // started afterwards.
    settings_.env = &env_;
    settings_.install_prefix = dir_ / "prefix";
  }

  // A program of the test's, as a shell script.
  std::filesystem::path program(std::string_view name, std::string_view body) {
    auto path = dir_.write("bin/" + std::string(name), "#!/bin/sh\n" + std::string(body) + "\n");
    // A script has to be executable before it can be started by its path.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  // One object serves the whole test, so ids go on counting from job to job. Settings changed
  // after the first call no longer reach it.
  std::shared_ptr<SetupJobs> jobs() { return jobs_ ? jobs_ : (jobs_ = std::make_shared<SetupJobs>(settings_)); }
  std::uint64_t start(const Json& params) {
    auto answer = jobs()->run(params, events_.publish());
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    // A refusal gives 0, which no job has, since ids count from 1.
    return answer ? (*answer)["id"].get<std::uint64_t>() : 0;
  }
  // A command job that runs `body` as the claude tool's sign-in.
  std::uint64_t sign_in(std::string_view body) {
    // Writes the same script file anew, so a test that calls this repeatedly lets the earlier job
    // end first.
    env_.set("QIV_CLAUDE_BIN", program("claude", body).string());
    return start({{"job", "login_claude"}});
  }

  qiv::testing::TempDir dir_;
  model::MapEnvironment env_;
  SetupSettings settings_;
  Events events_;
  std::shared_ptr<SetupJobs> jobs_;
};

TEST_F(SetupJobsTest, ParsesJobNames) {
  auto install = setup_job_parse("install_codex", "", settings_);
  ASSERT_TRUE(install);
  // The whole vector is compared, so a missing flag, a changed order or another package version
  // fails here.
  EXPECT_EQ(std::get<CommandJob>(*install).argv,
            (std::vector<std::string>{"npm", "install", "--global", "--prefix", (dir_ / "prefix").string(), "--no-fund",
                                      "--no-audit", "@openai/codex@0.169.0"}));
  // Names the program directly; the codex tool can then be found although PATH does not lead to
  // it.
  env_.set("QIV_CODEX_BIN", program("codex", "exit 0").string());
  EXPECT_EQ(std::get<CommandJob>(*setup_job_parse("login_codex", "", settings_)).argv,
            (std::vector<std::string>{(dir_ / "bin/codex").string(), "login"}));
  // Each row fails for one reason. The codex program was set above, so "Login_codex" can fail only
  // by its capital letter, while claude and ollama were given no program.
  const struct {
    const char* job;
    const char* model;
    const char* refusal;
  } refusals[] = {
      {"login_claude", "", "Claude subscription is not installed yet"},
      {"Login_codex", "", "unknown job `Login_codex`"},
      {"pull_ollama", "", "which model?"},
      {"pull_ollama", "qwen3 4b", "which model?"},
      {"start_ollama", "", "Ollama is not installed yet. Use Get Ollama first."},
  };
  for (const auto& c : refusals) {
    auto refused = setup_job_parse(c.job, c.model, settings_);
    ASSERT_FALSE(refused) << c.job;
    EXPECT_EQ(refused.error(), c.refusal);
  }
}

TEST_F(SetupJobsTest, InstallsRunNpmAtThePinnedVersionIntoThePrefix) {
  // The script prints the arguments it was given as one line, which turns npm's command line into
  // the first event.
  settings_.npm = program("npm", R"(echo "$*"; echo "added 1 package")").string();
  const auto id = start({{"job", "install_claude"}});
  EXPECT_EQ(texts(events_.of(id)),
            (std::vector<std::string>{"running:install --global --prefix " + (dir_ / "prefix").string() +
                                          " --no-fund --no-audit @anthropic-ai/claude-code@2.1.328",
                                      "running:added 1 package", "done:"}));
}

TEST_F(SetupJobsTest, IdsCountFromOneWithGapsAndNamesAreTrimmed) {
  env_.set("QIV_CODEX_BIN", program("codex", "echo Installed.").string());
  // The space and the tab around the name do not keep the job from being recognised.
  EXPECT_EQ(start({{"job", " login_codex\t"}}), 1u);
  // Refused, yet it uses up id 2: the next job gets 3.
  auto refused = jobs()->run({{"job", "nothing"}}, events_.publish());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unknown job `nothing`");
  EXPECT_EQ(start({{"job", "login_codex"}}), 3u);
  EXPECT_EQ(texts(events_.of(1)), (std::vector<std::string>{"running:Installed.", "done:"}));
  const auto done = events_.of(3).back();
  // Compares the full JSON, which `texts` would hide: a final event has these three fields and
  // nothing more.
  EXPECT_EQ(print_json(done), R"({"id":3,"state":"done","text":""})") << "no percent";
}

TEST_F(SetupJobsTest, OutputBecomesCleanedLinesAndTheLastOneExplainsAFailure) {
  // In the first case the colour codes go but the space after OK stays, and a line of spaces and
  // one of a lone escape sequence give no event. In the second the last line comes from stderr and
  // becomes the reason. The third prints nothing and gets the default text.
  const struct {
    const char* name;
    const char* body;
    std::vector<std::string> events;
  } cases[] = {
      {"colours_and_blanks", R"(printf '\033[32mOK \033[0m\n   \n\033[2K\n'; exit 0)", {"running:OK ", "done:"}},
      {"two_lines_then_error", "echo one; echo two >&2; exit 1", {"running:one", "running:two", "failed:two"}},
      {"silent_error", "exit 1", {"failed:it stopped with an error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(events_.of(sign_in(c.body))), c.events);
  }
}

TEST_F(SetupJobsTest, BytesThatAreNotUtf8NeverStopTheReading) {
  // Invalid bytes first, then far more than a pipe holds: the job still
  // reads to the end and fails with the true last line.
  const auto id = sign_in(R"(printf 'bad \377 bytes\n'; seq 1 30000; echo last words; exit 2)");
  const auto events = events_.of(id);
  // One line of bad bytes, 30,000 numbers, the last words and the final event: 1 + 30000 + 1 + 1.
  ASSERT_EQ(events.size(), 30003u);
  // The invalid byte arrives as U+FFFD, the replacement character, which is EF BF BD in UTF-8.
  EXPECT_EQ(events[0]["text"], "bad \xEF\xBF\xBD bytes");
  EXPECT_EQ(texts({events.back()}), std::vector<std::string>{"failed:last words"});
}

TEST_F(SetupJobsTest, TheDeadlineEndsTheWholeGroup) {
  // Set before the first `start`, because `jobs()` copies the settings then.
  settings_.deadline = 300ms;
  Witness witness(dir_ / "fifo");
  // Descriptor 3 on the fifo is inherited by the background sleep and by the one the shell turns
  // into, so the witness sees writers until both are gone. Ending just the direct child would
  // leave the first sleep holding it.
  const auto id =
      sign_in("exec 3>\"" + witness.path().string() + "\"; sleep 100 >/dev/null 2>&1 & echo waiting; exec sleep 100");
  // The line printed in time is still reported; the deadline then becomes the reason of the
  // failure.
  EXPECT_EQ(texts(events_.of(id)), (std::vector<std::string>{"running:waiting", "failed:deadline has elapsed"}));
  EXPECT_TRUE(witness.all_gone());
}

TEST_F(SetupJobsTest, WhatASuccessfulCommandLeavesRunningLivesOn) {
  Witness witness(dir_ / "fifo");
  // The background sleep sends its output to null. If it kept the job's pipe, reading would go on
  // until the deadline although the shell has exited. Its process id is printed so that the test
  // can end it later.
  const auto id = sign_in("exec 3>\"" + witness.path().string() + "\"; sleep 100 >/dev/null 2>&1 & echo $!; exit 0");
  const auto events = events_.of(id);
  ASSERT_EQ(texts({events.back()}), std::vector<std::string>{"done:"});
  // The shell is gone, so a writer still on the fifo is the sleep it left behind.
  EXPECT_TRUE(witness.writers_left());
  ::kill(std::stoi(events[0]["text"].get<std::string>()), SIGKILL);
  // The kill above keeps the sleep from outliving the test, and the fifo closing shows that it was
  // the process being watched.
  EXPECT_TRUE(witness.all_gone());
}

TEST_F(SetupJobsTest, CancellingEndsTheJobAndSaysSoForAnyId) {
  Witness witness(dir_ / "fifo");
  const auto id = sign_in("exec 3>\"" + witness.path().string() + "\"; echo started; exec sleep 100");
  // Waits for the first line, so the script has opened the fifo and the cancel meets a running
  // command, not one about to start.
  events_.wait_for(id, 1);
  ASSERT_TRUE(jobs()->cancel({{"id", id}}, events_.publish()));
  EXPECT_EQ(texts(events_.of(id)), (std::vector<std::string>{"running:started", "failed:Sign-in cancelled."}));
  // The cancel's event comes from the calling thread and may be ahead of the processes ending, so
  // their end is checked separately.
  EXPECT_TRUE(witness.all_gone());
  // `cancel` itself takes the entry out, so this holds without waiting for the job's thread.
  EXPECT_TRUE(jobs()->running().empty());
  EXPECT_EQ(texts(events_.of(id)).size(), 2u) << "the cancelled job says nothing more";

  // No job has the id 7 here; the cancel still succeeds and publishes its event.
  EXPECT_EQ(jobs()->cancel({{"id", 7}}, events_.publish()), ui::DevirirResult(Json::object()));
  EXPECT_EQ(texts(events_.of(7)), std::vector<std::string>{"failed:Sign-in cancelled."});
  // A text, a negative number, a fraction and a missing id are turned down before anything is
  // published.
  for (const Json& bad : {Json{{"id", "7"}}, Json{{"id", -1}}, Json{{"id", 1.5}}, Json::object()}) {
    EXPECT_EQ(jobs()->cancel(bad, events_.publish()),
              ui::DevirirResult(std::unexpected(std::string("Which sign-in?"))));
  }
}

// ---- Accounts ----

class Accounts final : public model::ModelAccounts {
 public:
  // A missing account is an empty value and not an error, the case `run` answers with "This
  // account was removed."
  std::expected<std::optional<model::ModelAccount>, model::ModelError> find(std::string_view id) const override {
    for (const auto& a : accounts)
      if (a.id == id) return a;
    return std::nullopt;
  }
  std::expected<void, model::ModelError> resolve(const model::ModelAccount&) const override { return {}; }
  std::expected<std::unique_ptr<model::ModelClient>, model::ModelError> client_create(const model::ModelAccount&,
                                                                                      std::string_view) const override {
    return std::unexpected(model::missing_credential("none"));
  }
  model::SharedBackend backend_for(std::string_view, std::string_view) const override { return nullptr; }
  std::uint32_t in_use_count(std::string_view) const override { return uses; }
  std::expected<void, model::ModelError> holders_release(const model::ModelAccount& a, std::stop_token) const override {
    // A nonzero count acts as a holder that does not let go, which lets a test make the account
    // unavailable by setting `uses`.
    if (uses != 0) return std::unexpected(model::model_account_unavailable_error(a.id));
    return {};
  }
  std::expected<void, model::ModelError> use_begin_exclusive(const model::ModelAccount&) const override {
    // Paired with `use_end`, so a count back at zero shows that a job gave the account back.
    ++uses;
    return {};
  }
  void use_end(std::string_view) const override { --uses; }
  std::expected<std::map<std::string, std::optional<std::string>>, model::ModelError> sign_in_environment(
      const model::ModelAccount&) const override {
    // The script prints this variable, which shows whether the account's environment reached the
    // command.
    return std::map<std::string, std::optional<std::string>>{{"CLAUDE_CONFIG_DIR", home}};
  }
  model::CliAccountStatus account_status(model::CliTool, const model::ModelAccount&, std::stop_token) const override {
    // Answers from the members, so a test changes `signed_in` or `email` between jobs to choose
    // what the check after the command finds.
    return {.installed = true, .signed_in = signed_in, .detail = "checked", .email = email};
  }

  // The first account waits for a sign-in and the second does not, so `run` accepts only the
  // first.
  std::vector<model::ModelAccount> accounts{
      {.id = "claude~a", .provider = "claude", .revision = 1, .state = model::AccountState::reconnecting},
      {.id = "claude~b", .provider = "claude", .revision = 1, .state = model::AccountState::active}};
  // Mutable because the interface's methods are const, though taking and giving back an account
  // changes the count.
  mutable std::uint32_t uses = 0;
  bool signed_in = true;
  std::optional<std::string> email = "me@example.com";
  std::string home = "/accounts/claude~a";
};

// The key source the finished sign-ins report to, registered for one test.
class Keys final : public model::ModelKeySource {
 public:
  Keys() = default;
  std::optional<std::string> key(std::string_view) const override { return std::nullopt; }
  bool has_key(std::string_view) const override { return false; }
  std::expected<std::vector<model::ModelAccount>, model::ModelError> accounts() const override {
    return std::vector<model::ModelAccount>{};
  }
  std::optional<std::filesystem::path> account_home(std::string_view) const override { return std::nullopt; }
  std::expected<void, model::ModelError> finish_sign_in(const model::ModelAccount& account,
                                                        std::optional<std::string_view> identity) const override {
    // The call comes from a job's thread while the test reads the list from its own, so both take
    // this mutex.
    std::lock_guard lock(mutex);
    // The identity is copied into a string, as the view may not outlive the call.
    finished.emplace_back(account.id, identity ? std::optional<std::string>(*identity) : std::nullopt);
    return {};
  }
  std::optional<std::string> account_key(std::string_view) const override { return std::nullopt; }

  mutable std::mutex mutex;
  mutable std::vector<std::pair<std::string, std::optional<std::string>>> finished;
};

// The registration is global to the process. Undoing it in the destructor also covers a test left
// early by a failed ASSERT, so the next test does not meet these keys.
struct KeysRegistered {
  explicit KeysRegistered(std::shared_ptr<const model::ModelKeySource> keys) {
    model::model_key_source_register(std::move(keys));
  }
  ~KeysRegistered() { model::model_key_source_register(nullptr); }
  KeysRegistered(const KeysRegistered&) = delete;
  KeysRegistered& operator=(const KeysRegistered&) = delete;
};

TEST_F(SetupJobsTest, SignsInToAnAccountInItsOwnHome) {
  auto accounts = std::make_shared<Accounts>();
  settings_.accounts = accounts;
  const auto keys = std::make_shared<Keys>();
  const KeysRegistered registered(keys);
  // The script leaves a file beside itself, "claude.ran", as proof that it ran, and prints the
  // account's folder and its arguments.
  env_.set("QIV_CLAUDE_BIN", program("claude", "touch \"$0.ran\"; echo \"home $CLAUDE_CONFIG_DIR $*\"").string());
  // The rows follow the order of the checks in `run`: existence, state, then provider. The second
  // row is wrong in both state and job, and the state is what gets named.
  const struct {
    const char* job;
    const char* account;
    const char* refusal;
  } refusals[] = {{"login_claude", "claude~gone", "This account was removed."},
                  {"install_claude", "claude~b", "Reconnect this account before signing in."},
                  {"install_claude", "claude~a", "This step does not sign in to that account."}};
  for (const auto& c : refusals) {
    EXPECT_EQ(jobs()->run({{"job", c.job}, {"account", c.account}}, events_.publish()),
              ui::DevirirResult(std::unexpected(std::string(c.refusal))));
  }
  // The spaces around the account id are ignored, as they are around the job name.
  const auto id = start({{"job", "login_claude"}, {"account", " claude~a "}});
  EXPECT_EQ(texts(events_.of(id)),
            (std::vector<std::string>{"running:home /accounts/claude~a auth login --claudeai", "done:"}));
  // Needs no wait: the account is given back when `run_command` returns, which is before the final
  // event is published.
  EXPECT_EQ(accounts->uses, 0u) << "the account is given back";
  {
    std::lock_guard lock(keys->mutex);
    EXPECT_EQ(keys->finished,
              (std::vector<std::pair<std::string, std::optional<std::string>>>{{"claude~a", "me@example.com"}}))
        << "a finished sign-in makes the account active again";
  }

  // Signed in, but as no one the tool would name: not finished.
  accounts->email = std::nullopt;
  EXPECT_EQ(texts(events_.of(start({{"job", "login_claude"}, {"account", "claude~a"}}))).back(),
            "failed:Could not verify this account. Try signing in again.");
  {
    // The one entry comes from the first sign-in; this one added none.
    std::lock_guard lock(keys->mutex);
    EXPECT_EQ(keys->finished.size(), 1u) << "the account is not made active";
  }
  accounts->email = "me@example.com";

  // The script still exits with success, so the failure comes from the status check that follows
  // the command.
  accounts->signed_in = false;
  EXPECT_EQ(texts(events_.of(start({{"job", "login_claude"}, {"account", "claude~a"}}))).back(),
            "failed:Sign-in did not finish. Try again.");

  // The earlier sign-ins left this file; with it gone, finding it again would mean that the tool
  // was started once more.
  std::filesystem::remove(dir_ / "bin/claude.ran");
  accounts->uses = 1;  // a model request runs on the account
  EXPECT_EQ(texts(events_.of(start({{"job", "login_claude"}, {"account", "claude~a"}}))),
            std::vector<std::string>{
                "failed:claude error: This account is unavailable. Choose an account or reconnect it in Models."});
  EXPECT_FALSE(std::filesystem::exists(dir_ / "bin/claude.ran")) << "no process was started";
}

// A subscription's sign-in over the real account store: the tool signs in
// within the account's home, and whoever it then reports decides whether the
// account becomes active again.
class SubscriptionSignIn : public SetupJobsTest {
 protected:
  // `settings_.accounts` stays empty here, so the jobs use the installed accounts, and
  // `finish_sign_in` goes to the store registered below.
  SubscriptionSignIn() {
    env_.set("QIV_SECRETS_KEY", "h7Hu7Rl9nDe6y9T1Ux1d7u9NW0k8Dk6p2l9w1a2q4Bs=");
    keys_ = std::make_shared<connect::ApiKeyStore>(dir_ / "store", connect::SecretStore::open(dir_ / "store", env_).value(),
                                                   env_);
    model::model_key_source_register(keys_);
  }
  // The key source is shared by the whole process, so it is taken back before the next test.
  ~SubscriptionSignIn() override { model::model_key_source_register(nullptr); }

  // The new account can go straight to a sign-in, which `run` allows only while an account is
  // reconnecting.
  model::ModelAccount add(std::string_view provider) {
    return keys_->account_store().add(provider, new_uuid_v4(), "", std::nullopt).value();
  }
  // Reads the record from the store at each call, so a value taken earlier can be compared with
  // what a job left behind.
  model::ModelAccount saved(std::string_view id) { return keys_->account_store().get(id).value(); }
  std::filesystem::path home(std::string_view id) { return keys_->account_store().account_home(id).value(); }
  // Who the tool will say signed in.
  void signing_in_as(std::string_view email) { dir_.write("who", std::string(email)); }
  std::string final_text(std::uint64_t id) { return texts(events_.of(id)).back(); }
  // The job's thread holds the account until it has ended.
  void wait_given_back(std::string_view id) {
    // Polls, because no event tells when the account is free: a cancel publishes its final event
    // while the job's thread may still be winding down. The limit keeps a stuck job from hanging
    // the test.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (model::account_use_count(id) != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(model::account_use_count(id), 0u);
  }

  std::shared_ptr<connect::ApiKeyStore> keys_;
};

TEST_F(SubscriptionSignIn, AClaudeAccountBecomesWhoSignedInAndRefusesAnotherAfterReconnect) {
  // The script keeps its state in the account's home: the login copies the file "who" to
  // "signed-in", and the status names whoever is written there. A login without --claudeai exits
  // with 2, so the argument is checked as well.
  const auto claude = program("claude", R"sh(case "$1 $2" in
"auth login") [ "$3" = --claudeai ] || exit 2
  cp ")sh" + (dir_ / "who").string() + R"sh(" "$CLAUDE_CONFIG_DIR/signed-in"; echo "Signed in." ;;
"auth status") [ -f "$CLAUDE_CONFIG_DIR/signed-in" ] || { echo '{"loggedIn":false}'; exit 1; }
  printf '{"loggedIn":true,"authMethod":"claude.ai","email":"%s"}\n' "$(cat "$CLAUDE_CONFIG_DIR/signed-in")" ;;
esac)sh");
  env_.set("QIV_CLAUDE_BIN", claude.string());
  // The check after the command is not handed the jobs' environment, so the tool is named in the
  // process's environment too.
  const model::cli::ScopedEnv process{{"QIV_CLAUDE_BIN", claude.string()}};
  const auto made = add("claude");
  ASSERT_EQ(made.name, "Account 2");
  // The marker is there until the first finished sign-in, which removes it, as checked below.
  ASSERT_TRUE(std::filesystem::exists(home(made.id) / model::kSetupUnusedMarker));

  signing_in_as("me@example.com");
  EXPECT_EQ(final_text(start({{"job", "login_claude"}, {"account", made.id}})), "done:");
  EXPECT_TRUE(std::filesystem::exists(home(made.id) / "signed-in")) << "the tool ran in the account's home";
  EXPECT_FALSE(std::filesystem::exists(home(made.id) / model::kSetupUnusedMarker));
  auto now = saved(made.id);
  EXPECT_EQ(now.state, model::AccountState::active);
  // The first identity is taken over as it is, since the account had none to compare it with, and
  // it becomes the name too.
  EXPECT_EQ(now.identity, "me@example.com");
  EXPECT_EQ(now.name, "me@example.com");

  // Reconnecting keeps the identity saved earlier, and that is what the next sign-in is measured
  // against.
  ASSERT_TRUE(keys_->account_store().begin_reconnect(made.id));
  // The tool itself succeeds with this address, so the refusal can come only from comparing
  // identities.
  signing_in_as("someone.else@example.com");
  EXPECT_EQ(final_text(start({{"job", "login_claude"}, {"account", made.id}})),
            "failed:That is a different account. Add it with Add account.");
  // The refused sign-in changes neither the state nor the identity, so the right person can still
  // try again.
  now = saved(made.id);
  EXPECT_EQ(now.state, model::AccountState::reconnecting);
  EXPECT_EQ(now.identity, "me@example.com");
}

TEST_F(SubscriptionSignIn, ACodexAccountTakesItsIdentityFromItsAppServer) {
  // The login status says that someone is signed in but not who, so the address can come only from
  // the app server. That answers the first message, takes the second without a reply and answers
  // the third with the account, then stays up until its input ends.
  testing::FakeCliTool codex("codex", model::cli::scripted::script(R"sh(case "$1" in
login) if [ "$2" = status ]; then
    [ -f "$CODEX_HOME/signed-in" ] && echo "Logged in using ChatGPT" || { echo "Not logged in"; exit 1; }
  else
    echo "mine@example.com" > "$CODEX_HOME/signed-in"; echo "Successfully logged in"
  fi ;;
app-server) got; say '{"id":1,"result":{}}'
  got
  got; say "{\"id\":2,\"result\":{\"account\":{\"type\":\"chatgpt\",\"email\":\"$(cat "$CODEX_HOME/signed-in")\"}}}"
  while read -r rest; do :; done ;;
esac)sh"));
  env_.set("QIV_CODEX_BIN", codex.program().string());
  const model::cli::ScopedEnv process{{"QIV_CODEX_BIN", codex.program().string()}};
  const auto made = add("codex");

  EXPECT_EQ(final_text(start({{"job", "login_codex"}, {"account", made.id}})), "done:");
  const auto now = saved(made.id);
  EXPECT_EQ(now.state, model::AccountState::active);
  EXPECT_EQ(now.identity, "mine@example.com");
  EXPECT_EQ(now.name, "mine@example.com");
  const auto asked = model::cli::scripted::lines_in(codex);
  // Three messages reached the app server, and the third, at index 2, is the question about the
  // account.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(Json::parse(asked[2])["method"], "account/read");
}

// A tool that signs in but says of no one that they signed in, whether its
// status names no one or the Codex app server gives no account, leaves the
// account waiting for a sign-in that can.
TEST_F(SubscriptionSignIn, ASignInThatNamesNoOneLeavesTheAccountAsItWas) {
  // This status reports a sign-in but has no "email" field, so `run_command` is left without an
  // identity.
  const auto claude = program("claude", R"sh(case "$1 $2" in
"auth login") echo "Signed in." ;;
"auth status") echo '{"loggedIn":true,"authMethod":"claude.ai"}' ;;
esac)sh");
  // Here the app server does answer, but with a null account; the other tool's missing field ends
  // in the same refusal.
  testing::FakeCliTool codex("codex", model::cli::scripted::script(R"sh(case "$1" in
login) if [ "$2" = status ]; then echo "Logged in using ChatGPT"; else echo "Successfully logged in"; fi ;;
app-server) got; say '{"id":1,"result":{}}'
  got
  got; say '{"id":2,"result":{"account":null}}'
  while read -r rest; do :; done ;;
esac)sh"));
  env_.set("QIV_CLAUDE_BIN", claude.string());
  env_.set("QIV_CODEX_BIN", codex.program().string());
  const model::cli::ScopedEnv process{{"QIV_CLAUDE_BIN", claude.string()}, {"QIV_CODEX_BIN", codex.program().string()}};
  for (const std::string provider : {"claude", "codex"}) {
    SCOPED_TRACE(provider);
    const auto made = add(provider);
    EXPECT_EQ(final_text(start({{"job", "login_" + provider}, {"account", made.id}})),
              "failed:Could not verify this account. Try signing in again.");
    // Waits until the job's thread has let go of the account, so the record read next is the one
    // it left.
    wait_given_back(made.id);
    const auto now = saved(made.id);
    EXPECT_EQ(now.state, model::AccountState::reconnecting);
    EXPECT_EQ(now.identity, std::nullopt);
    // The name given when the account was made stays, as there was no identity to replace it.
    EXPECT_EQ(now.name, made.name);
  }
}

TEST_F(SubscriptionSignIn, ACancelledOrFailedSignInLeavesTheAccountAsItWas) {
  Witness witness(dir_ / "fifo");
  // The login hangs until it is stopped, unless the file "fail" exists. The status always reports
  // a sign-in, so if a job asked for it after a cancelled or failed login, the account would
  // become active and the comparisons below would fail.
  const auto claude = program("claude", R"sh(case "$1 $2" in
"auth login") if [ -f ")sh" + (dir_ / "fail").string() + R"sh(" ]; then echo "Could not open a browser"; exit 1; fi
  exec 3>")sh" + witness.path().string() + R"sh("; echo started; exec sleep 100 ;;
*) echo '{"loggedIn":true,"email":"me@example.com"}' ;;
esac)sh");
  env_.set("QIV_CLAUDE_BIN", claude.string());
  const model::cli::ScopedEnv process{{"QIV_CLAUDE_BIN", claude.string()}};
  const auto made = add("claude");
  // The whole record is kept, so a change to any compared field shows and not just one to the
  // state.
  const auto before = saved(made.id);

  const auto id = start({{"job", "login_claude"}, {"account", made.id}});
  events_.wait_for(id, 1);
  ASSERT_TRUE(jobs()->cancel({{"id", id}}, events_.publish()));
  EXPECT_EQ(final_text(id), "failed:Sign-in cancelled.");
  EXPECT_TRUE(witness.all_gone());
  // The cancel's event does not mean that the thread has finished; reading the record sooner could
  // miss a late change.
  wait_given_back(made.id);
  EXPECT_EQ(saved(made.id), before);

  // From here on the same script prints its reason and exits with 1 instead of hanging.
  dir_.write("fail", "");
  EXPECT_EQ(final_text(start({{"job", "login_claude"}, {"account", made.id}})), "failed:Could not open a browser");
  wait_given_back(made.id);
  auto after = saved(made.id);
  EXPECT_EQ(after, before);
}

// ---- Ollama ----

TEST_F(SetupJobsTest, PullsAModelReportingPercents) {
  qiv::testing::FakeOllamaService ollama;
  env_.set("OLLAMA_HOST", ollama.base_url());
  // The chunks do not follow the lines: the second carries one line and the start of another,
  // which the third completes before adding a line of its own. Both must be put together as if
  // they had come separately.
  ollama.pull_chunks({R"({"status":"pulling manifest"})"
                      "\n",
                      R"({"status":"pulling a1","total":4,"completed":0})"
                      "\n"
                      R"({"status":"pulling a1","total":4,)",
                      R"("completed":1})"
                      "\n"
                      R"({"status":"verifying","total":4,"completed":1})"
                      "\n",
                      "not json\n",
                      R"({"status":"x","total":0,"completed":0})"
                      "\n",
                      R"({"error":"disk full"})"});  // the closing line has no line feed
  const auto events = events_.of(start({{"job", "pull_ollama"}, {"model", "qwen3:4b-instruct"}}));
  std::vector<std::string> seen;
  for (const auto& e : events) seen.push_back(print_json(e));
  // Completed 0 and then 1 of 4 give 0 and 25. The "verifying" line is also at 25 and is left out,
  // the text that is not JSON is skipped, and a total of 0 gives no percent. The error line ends
  // the job as failed.
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"id":1,"state":"running","text":"pulling manifest","percent":null})",
                                            R"({"id":1,"state":"running","text":"pulling a1","percent":0})",
                                            R"({"id":1,"state":"running","text":"pulling a1","percent":25})",
                                            R"({"id":1,"state":"running","text":"x","percent":null})",
                                            R"({"id":1,"state":"failed","text":"disk full"})"}));
  EXPECT_EQ(ollama.requests().at(0).body, R"({"model":"qwen3:4b-instruct","stream":true})");

  // The event names the status and its phrase; the text in the body of the answer is not shown.
  ollama.pull_fail(404, "pull model manifest: file does not exist");
  EXPECT_EQ(texts(events_.of(start({{"job", "pull_ollama"}, {"model", "nope"}}))),
            std::vector<std::string>{"failed:Ollama said 404 Not Found"});
  qiv::testing::ClosedPort closed;
  // The closing slash is cut off because the path the job adds starts with one.
  env_.set("OLLAMA_HOST", closed.url("/").substr(0, closed.url("/").size() - 1));
  EXPECT_EQ(texts(events_.of(start({{"job", "pull_ollama"}, {"model", "m"}}))),
            std::vector<std::string>{"failed:Ollama is not running"});
}

TEST_F(SetupJobsTest, StartsOllamaDetached) {
  Witness witness(dir_ / "fifo");
  // The script's output goes nowhere, so it tells its arguments and process id through the fifo.
  // `exec` keeps that id and the open descriptor, so the number printed is the id of the sleep
  // that follows.
  program("ollama", "exec 3>\"" + witness.path().string() + "\"; echo \"$* $$\" >&3; exec sleep 100");
  // Ollama is looked up by name, so the folder of the script has to be on PATH.
  env_.set("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
  // There is no "running" event, since the server's output is not read.
  EXPECT_EQ(texts(events_.of(start({{"job", "start_ollama"}}))), std::vector<std::string>{"done:"});
  // Gives up the test's hold on the jobs, so the server found running below does not depend on it.
  jobs_.reset();
  const std::string said = witness.read_line();
  // "serve " is six characters long; what follows it is the process id used for the kill below.
  ASSERT_TRUE(said.starts_with("serve ")) << said;
  EXPECT_TRUE(witness.writers_left()) << "the server runs on after its job";
  ::kill(std::stoi(said.substr(6)), SIGKILL);
  EXPECT_TRUE(witness.all_gone());
}

// The desktop's own host reaches the jobs through the window's `ext` call,
// and a job it starts keeps reporting to that host's pages.
TEST_F(SetupJobsTest, TheDesktopHostRunsTheJobsThroughExt) {
  // The app is built without the fixture's settings, so the programs are named in the process's
  // own environment.
  const model::cli::ScopedEnv process{
      {"QIV_CLAUDE_BIN", program("claude", "echo 'Open the sign-in page.'").string()},
      {"QIV_MOCK_SCRIPT", dir_.write("script.json", R"([{"content": "Hello."}])").string()}};
  auto app = devirir_build(dir_ / "home", ui::LaunchOptions{.model = "mock:demo", .project = std::nullopt,
                                                            .extra = std::nullopt, .resume = false});
  ASSERT_TRUE(app) << app.error().text();
  auto opened = ui::Host::open(ui::desktop_host_options(*app), {});
  ASSERT_TRUE(opened) << opened.error();
  const std::shared_ptr<ui::Host> host = opened->host;
  // Subscribes before the job starts, so that an event sent right away is not missed.
  auto feed = host->event_hub().subscribe();
  auto ext = [&](std::string name, Json params) {
    return host->call("ext", Json{{"name", std::move(name)}, {"params", std::move(params)}}, {}, {});
  };

  // The refusal's text passes through the host unchanged; a name without a handler gets an error
  // of the host's side instead.
  EXPECT_EQ(ext("devirir.run", {{"job", "nope"}}), ui::CallResult(std::unexpected("unknown job `nope`")));
  EXPECT_EQ(ext("devirir.nothing", Json::object()),
            ui::CallResult(std::unexpected("no handler named `devirir.nothing`")));

  auto started = ext("devirir.run", {{"job", "login_claude"}});
  ASSERT_TRUE(started) << started.error();
  const Json id = (*started)["id"];
  std::vector<std::string> seen;
  // Bounds the whole wait and not each event, so a job that never ends makes the test fail instead
  // of hang.
  const LimitedStop limited({}, 60s);
  while (seen.empty() || seen.back().starts_with("running:")) {
    auto got = feed.recv(limited.token());
    // Anything but an event, as when the limit is reached, has to leave the loop, because its
    // condition would stay true.
    auto* event = std::get_if<ui::HostEvent>(&got);
    if (!event) {
      ADD_FAILURE() << "the job's events stopped at " << seen.size();
      break;
    }
    const Json& e = **event;
    // The feed carries the host's other events as well; those and the events of other jobs are
    // passed over.
    if (e["kind"] != "ext" || e["name"] != "devirir:job" || e["payload"]["id"] != id) continue;
    seen.push_back(e["payload"]["state"].get<std::string>() + ":" + e["payload"]["text"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"running:Open the sign-in page.", "done:"}));
}

}  // namespace
}  // namespace qiv::app
