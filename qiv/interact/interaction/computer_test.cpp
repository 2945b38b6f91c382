#include "qiv/interact/interaction/computer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "qiv/core/utf8.hpp"

namespace qiv::interact {
namespace {

using runtime::ApprovalDecision;
using runtime::ApprovalRequest;

TEST(MentionsComputer, Words) {
  const std::pair<std::string_view, bool> cases[] = {
      {"use my apps.", false},        {"use my apps, please", true}, {"the COMPUTER.", true},
      {"appstore", false},            {"computer.look", true},       {"comp.uter", false},
      {"computer.*", true},           {"Open the Application", true}, {"screenshot", false},
      {"", false},                    {"ÉCRAN screen", true},        {"computer", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(mentions_computer(text), expected) << text;
}

class Switch final : public ComputerState {
 public:
  bool on = false;
  bool is_on() const override { return on; }
};

class Claims final : public runtime::CapabilitySource {
 public:
  std::string find(std::string_view, std::stop_token) override { return {}; }
  std::string propose(std::string_view, std::stop_token) override { return {}; }
  runtime::AcquireOutcome acquire(std::string_view, bool, std::stop_token) override { return {}; }
  bool has_connectable() const override { return false; }
  std::optional<std::string> connectable_note() const override { return std::nullopt; }
  bool knows(std::string_view need) const override { return need == "computer mail"; }
};

class Recorder final : public runtime::ApprovalAsker {
 public:
  ApprovalDecision answer = ApprovalDecision::allow_always;
  std::vector<ApprovalRequest> asked;
  std::optional<ApprovalDecision> ask_person(const ApprovalRequest& request, std::stop_token) override {
    asked.push_back(request);
    return answer;
  }
};

ApprovalRequest computer_acquire(std::string need) {
  ApprovalRequest r;
  r.action = "acquire_capability";
  r.summary = "get it";
  r.preview = "acquire";
  r.input = Json::object({{"need", std::move(need)}});
  return r;
}

TEST(ComputerApprover, HintIsThereOnlyWhileTheComputerIsOff) {
  Switch computer;
  ASSERT_TRUE(computer_hint(computer).has_value());
  EXPECT_EQ(utf8::char_count(*computer_hint(computer)), 281u);
  computer.on = true;
  EXPECT_FALSE(computer_hint(computer).has_value());
}

TEST(ComputerApprover, OnAllowsAtOnceOffAsksAndNarrowsToOnce) {
  auto computer = std::make_shared<Switch>();
  auto inner = std::make_shared<Recorder>();
  ComputerApprover approver(inner, computer, std::make_shared<Claims>());

  computer->on = true;
  EXPECT_EQ(approver.ask_person(computer_acquire("computer"), {}), ApprovalDecision::allow_once);
  EXPECT_TRUE(inner->asked.empty());

  computer->on = false;
  EXPECT_EQ(approver.ask_person(computer_acquire("computer"), {}), ApprovalDecision::allow_once);
  ASSERT_EQ(inner->asked.size(), 1u);
  EXPECT_EQ(inner->asked[0].preview, "Allow QIV to use the apps on this computer");
  EXPECT_EQ(inner->asked[0].summary, "");
  inner->answer = ApprovalDecision::deny;
  EXPECT_EQ(approver.ask_person(computer_acquire("computer"), {}), ApprovalDecision::deny);
}

TEST(ComputerApprover, OtherRequestsPassUnchanged) {
  auto computer = std::make_shared<Switch>();
  auto inner = std::make_shared<Recorder>();
  ComputerApprover approver(inner, computer, std::make_shared<Claims>());
  ApprovalRequest write;
  write.action = "files.write";
  write.input = Json::object({{"need", "computer"}});
  for (const auto& request : {computer_acquire("computer mail"), computer_acquire("a calendar"), write}) {
    inner->asked.clear();
    EXPECT_EQ(approver.ask_person(request, {}), ApprovalDecision::allow_always);
    ASSERT_EQ(inner->asked.size(), 1u);
    EXPECT_EQ(inner->asked[0].preview, request.preview);
  }
}

}  // namespace
}  // namespace qiv::interact
