/*
 * Runs InstallApprover against a scripted inner asker and a process registry whose catalogue and
 * PATH lead into a temporary folder, so that an approved install runs a small shell script. The
 * fixture supplies the registry and the start requests. Each test then compares the returned
 * decision with the requests that reached the inner asker, which show whether the install question
 * or the original request was put. The registry's process list and its recorded install failure
 * tell whether an install ran and how it ended.
 */
#include "qiv/interact/interaction/installs.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "qiv/proc/proc_test_support.hpp"

namespace qiv::interact {
namespace {

using runtime::ApprovalDecision;
using runtime::ApprovalRequest;

// Answers in order, remembering what it was asked.
class ScriptedAsker final : public runtime::ApprovalAsker {
 public:
  explicit ScriptedAsker(std::deque<ApprovalDecision> answers) : answers_(std::move(answers)) {}
  // The request is recorded before the answers are looked at, so a question that gets no answer
  // still shows up in `asked`. Running out of answers plays a person who never replied.
  std::optional<ApprovalDecision> ask_person(const ApprovalRequest& request, std::stop_token) override {
    asked.push_back(request);
    if (answers_.empty()) return std::nullopt;
    const auto next = answers_.front();
    answers_.pop_front();
    return next;
  }
  std::vector<ApprovalRequest> asked;

 private:
  std::deque<ApprovalDecision> answers_;
};

// `dir` comes first because `bin` is built from it, and because members are destroyed in reverse
// order: the registry in `fx` goes before the folder that holds its script and program.
struct ApproverFixture {
  qiv::testing::TempDir dir;
  std::filesystem::path bin = dir.path() / "bin";
  std::unique_ptr<proc::testing::Fixture> fx;

  explicit ApproverFixture(const std::string& script) {
    std::filesystem::create_directories(bin);
    const auto install = dir.write("install.sh", script);
    proc::RegistryOptions options;
    // Two entries: "qivtool" is looked for as qiv-test-tool, which is missing until the script
    // runs because `bin` starts empty, and "here" is looked for as sh, which the PATH below
    // already finds.
    options.catalogue = proc::InstallCatalogue({{"qivtool", "QIV Tool", "test things", {"qiv-test-tool"},
                                                 {{"sh " + install.string(), std::nullopt}}},
                                                {"here", "Shell", "run shells", {"sh"}, {{"true", std::nullopt}}}});
    // The lambda holds its own copy of the path text, so it does not depend on the fixture's
    // members when the registry calls it later.
    options.shell = std::make_shared<proc::ShellEnvironment>(
        "/bin/bash", [path = bin.string()](const std::filesystem::path&, std::chrono::milliseconds) {
          proc::Environment env = proc::own_environment();
          // The environment is a list of pairs, so appending alone would leave two PATH entries.
          // The old one is removed first.
          std::erase_if(env, [](const auto& pair) { return pair.first == "PATH"; });
          env.emplace_back("PATH", path + ":/usr/bin:/bin");
          // Tells the install script where to put the program. The same folder leads the PATH, so
          // the program can be found by its bare name once it is there.
          env.emplace_back("QIV_TEST_BIN", path);
          return std::optional<proc::Environment>(std::move(env));
        });
    fx = std::make_unique<proc::testing::Fixture>(std::move(options));
  }

  // Only the command differs between the tests, so it alone decides whether an install question
  // comes up. The summary is compared later to recognise this request among those asked.
  ApprovalRequest start_of(const std::string& command) const {
    ApprovalRequest r;
    r.action = "process.start";
    r.summary = "run it";
    r.preview = "process.start(command=…)";
    r.input = Json::object({{"command", command}});
    return r;
  }
};

// Writes a program that holds nothing but its interpreter line and makes it executable. The
// doubled backslash leaves \n for printf to turn into the line break.
const std::string kWorks = "printf '#!/bin/sh\\n' > \"$QIV_TEST_BIN/qiv-test-tool\"; chmod +x \"$QIV_TEST_BIN/qiv-test-tool\"\n";

// Four commands that raise no install question: a program given by its path, the missing tool
// behind a `cd`, sh, which is installed, and ls, which has no catalogue entry. The inner answer
// comes back unchanged.
TEST(InstallApprover, RequestsWithNothingToInstallGoToTheWrappedAsker) {
  ApproverFixture fx(kWorks);
  for (const char* command : {"./node_modules/.bin/qiv-test-tool", "cd app && qiv-test-tool", "sh -c x", "ls"}) {
    auto inner = std::make_shared<ScriptedAsker>(std::deque{ApprovalDecision::allow_session});
    InstallApprover approver(inner, fx.fx->registry);
    EXPECT_EQ(approver.ask_person(fx.start_of(command), {}), ApprovalDecision::allow_session) << command;
    ASSERT_EQ(inner->asked.size(), 1U);
    EXPECT_EQ(inner->asked[0].action, "process.start");
  }
  EXPECT_TRUE(fx.fx->registry->list().empty());
}

// One answer is enough here: declining the install settles the start as well, so the start itself
// is never put to the person.
TEST(InstallApprover, ADeclinedInstallDeniesTheStartAndRunsNothing) {
  ApproverFixture fx(kWorks);
  auto inner = std::make_shared<ScriptedAsker>(std::deque{ApprovalDecision::deny});
  InstallApprover approver(inner, fx.fx->registry);
  EXPECT_EQ(approver.ask_person(fx.start_of("qiv-test-tool --serve"), {}), ApprovalDecision::deny);
  ASSERT_EQ(inner->asked.size(), 1U);
  const auto& asked = inner->asked[0];
  EXPECT_EQ(asked.action, "acquire_capability");
  // The need is the catalogue entry's id, "qivtool", not the program name "qiv-test-tool" that the
  // command used.
  EXPECT_EQ(asked.input, Json::object({{"need", "qivtool"}}));
  EXPECT_EQ(asked.preview, "Install QIV Tool");
  // The text is put together from the entry's label, its purpose and the install command, which
  // stands on a line of its own.
  EXPECT_EQ(asked.summary, "Install QIV Tool so QIV can test things. It runs this on your computer, and you can watch "
                           "it in Processes:\n  sh " + (fx.dir.path() / "install.sh").string());
  EXPECT_TRUE(fx.fx->registry->list().empty());
}

TEST(InstallApprover, AfterTheInstallTheStartIsAskedAsUsualWhetherItWorkedOrNot) {
  for (const bool works : {true, false}) {
    ApproverFixture fx(works ? kWorks : "echo broken\nexit 3\n");
    // The first answer goes to the install question and the second to the start. As they differ,
    // the `deny` that comes back can only be the answer about the start.
    auto inner = std::make_shared<ScriptedAsker>(std::deque{ApprovalDecision::allow_once, ApprovalDecision::deny});
    InstallApprover approver(inner, fx.fx->registry);
    // A failed install hands the start on too: the program may have come
    // meanwhile, and the start must not run without the person.
    EXPECT_EQ(approver.ask_person(fx.start_of("qiv-test-tool --serve"), {}), ApprovalDecision::deny) << works;
    ASSERT_EQ(inner->asked.size(), 2U);
    EXPECT_EQ(inner->asked[1].action, "process.start");
    EXPECT_EQ(inner->asked[1].summary, "run it");
    // Exactly one process in both runs: the install itself. The denied start adds none.
    ASSERT_EQ(fx.fx->registry->list().size(), 1U);
    EXPECT_EQ(fx.fx->registry->install_failure("qivtool").has_value(), !works);
  }
}

TEST(InstallApprover, AcquireCapability) {
  ApproverFixture fx(kWorks);
  // Each call gets a fresh asker and approver, but the registry and the folder are shared. The
  // block that installs qivtool therefore changes what later blocks would find.
  auto ask = [&](Json input, std::deque<ApprovalDecision> answers) {
    auto inner = std::make_shared<ScriptedAsker>(std::move(answers));
    InstallApprover approver(inner, fx.fx->registry);
    ApprovalRequest r;
    r.action = "acquire_capability";
    r.input = std::move(input);
    const auto decided = approver.ask_person(r, {});
    return std::pair{decided, inner->asked};
  };
  // No catalogue entry (also a missing or non-text need): the usual question.
  for (const Json& input : {Json::object({{"need", "calendar"}}), Json::object(), Json::object({{"need", 5}})}) {
    const auto [decided, asked] = ask(input, {ApprovalDecision::allow_always});
    EXPECT_EQ(decided, ApprovalDecision::allow_always);
    ASSERT_EQ(asked.size(), 1U);
    // The empty preview shows that the original request was passed on, since the install question
    // would have set one.
    EXPECT_EQ(asked[0].preview, "");
  }
  {
    const auto [decided, asked] = ask(Json::object({{"need", "qivtool"}}), {ApprovalDecision::allow_session});
    // The person answered `allow_session`, yet the result is `allow_once`: agreeing to one install
    // is not handed back as approval for the whole session.
    EXPECT_EQ(decided, ApprovalDecision::allow_once);
    ASSERT_EQ(asked.size(), 1U);
    EXPECT_EQ(asked[0].preview, "Install QIV Tool");
  }
  {
    // The asker has no answers and would return none, so `allow_once` can only come from the
    // approver itself.
    const auto [decided, asked] = ask(Json::object({{"need", "here"}}), {});  // sh is installed
    EXPECT_EQ(decided, ApprovalDecision::allow_once);
    EXPECT_TRUE(asked.empty());
  }
}

}  // namespace
}  // namespace qiv::interact
