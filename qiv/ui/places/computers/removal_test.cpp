// Removing a computer, its halves in order: the keys forgotten over the
// link first, the held chats' forgetting while the link still stands, then
// everything here; `here_only` contacts nothing; a link that does not answer
// keeps everything.
#include "qiv/ui/places/computers/removal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/interact/interaction/held_chat.hpp"
#include "qiv/interact/interaction/keys_sent.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/ui/places/computers/computers_test_support.hpp"

namespace qiv::ui {
namespace {

// The other computer's runtime: records each call, answers {} or fails.
class Peer final : public interact::RuntimeClient {
 public:
  explicit Peer(std::vector<std::string>& calls) : calls_(calls) {}
  std::expected<Json, interact::RuntimeClientError> call(std::string_view method, const Json& params,
                                                         std::stop_token) override {
    // Recorded before the failure check, so a refused call leaves its entry too; the tests of a
    // failed forgetting count on that.
    calls_.push_back(std::string(method) + " " + print_json(params));
    if (fail) return std::unexpected(interact::RuntimeClientError(*fail, "no such method"));
    return Json::object();
  }
  std::expected<std::unique_ptr<interact::RuntimeEventStream>, interact::RuntimeClientError> subscribe(
      std::stop_token) override {
    return std::unexpected(interact::RuntimeClientError(interact::LinkFailureKind::other, "no events here"));
  }
  std::optional<interact::LinkFailureKind> fail;  // none: every call answers {}

 private:
  // Refers to the fixture's steps, which the forgetting callback also writes to, so one list shows
  // the order of calls and callback.
  std::vector<std::string>& calls_;
};

// Counts into the fixture's integer, so the number can still be read after the tunnel has been
// dropped, and a second close would show as 2.
struct RemovalCountedTunnel final : ComputerTunnel {
  explicit RemovalCountedTunnel(int& closes) : closes(closes) {}
  void close() override { ++closes; }
  int& closes;
};

class Removal : public ::testing::Test, protected testing::ComputersFixture {
 protected:
  Removal() {
    // The factory hands out the same peer for whatever link is made, so every call over a link
    // lands in steps.
    links = std::make_shared<interact::Links>(interact::LinkWatcherStart{},
                                              [this](const std::string&, const std::string&) { return peer; });
    computers = open();
    // Added by address, so the ssh half never applies. This leaves a record, the secret
    // "computer:box" and a link, which does not count as answering until answering() sets its
    // status.
    EXPECT_TRUE(computers->add_by_address("box", "https://box", "qivs_box"));
    computers->tunnel_put("box", std::make_shared<RemovalCountedTunnel>(tunnel_closes));
    // One chat held on box and one elsewhere: a removal that cleared held chats without looking at
    // their place would take held-2 as well.
    put_held("held-1", "box");
    put_held("held-2", "other");
  }

  void put_held(const std::string& session, const std::string& place) {
    ASSERT_TRUE(store::store_record_put(*store, interact::kHeldChatKind, session, "p",
                                        Json{{"session", session}, {"place", place}, {"project", "p"}}));
  }
  // The 64 letters stand in for a fingerprint, and the same text must come back in the chat_key
  // call.
  void keys_sent() { ASSERT_TRUE(interact::store_record_key_sent(*store, "box", "openai", std::string(64, 'a'))); }
  void answering() {
    interact::LinkNotices notices(4);
    (*links->get("box"))->set_status(interact::kLinkAnswering, notices);
  }
  // The removal, or its failure by the words it is shown with.
  std::expected<void, std::string> remove(RemovalChoice choice) {
    // Looks the link up at the moment the callback runs, which is how a test tells forgetting
    // before the link is dropped from forgetting after it.
    auto removed = reach_remove_computer(*computers, "box", choice, [this] {
      steps.push_back(links->get("box") ? "forgetting, linked" : "forgetting, unlinked");
    }, {});
    if (!removed) return std::unexpected(removed.error().full_text());
    return {};
  }
  // True only when the read succeeded and found a record; a failed read counts as no record.
  bool record_there(std::string_view kind, std::string_view id) {
    auto got = store::store_record_get(*store, kind, id);
    return got && got->has_value();
  }
  // The keys-sent record is left out because not every test writes one; those that do check it
  // themselves.
  void expect_nothing_changed() {
    EXPECT_TRUE(computers->find("box"));
    EXPECT_TRUE(links->get("box"));
    EXPECT_EQ(secrets->items.count("computer:box"), 1u);
    EXPECT_EQ(tunnel_closes, 0);
    EXPECT_TRUE(record_there(interact::kHeldChatKind, "held-1"));
    EXPECT_FALSE(record_there("computer_removed", "box"));
  }
  void expect_forgotten_here() {
    EXPECT_FALSE(computers->find("box"));
    EXPECT_FALSE(links->get("box"));
    EXPECT_EQ(secrets->items.count("computer:box"), 0u);
    // Exactly one close: the tunnel is neither left open nor closed twice.
    EXPECT_EQ(tunnel_closes, 1);
    EXPECT_FALSE(record_there(interact::kHeldChatKind, "held-1"));
    EXPECT_TRUE(record_there(interact::kHeldChatKind, "held-2")) << "another place's chat stays";
    EXPECT_FALSE(record_there(interact::kKeysSentKind, "box"));
    EXPECT_TRUE(record_there("computer_removed", "box"));
  }

  // Declared before peer, whose initializer takes a reference to it.
  std::vector<std::string> steps;
  std::shared_ptr<Peer> peer = std::make_shared<Peer>(steps);
  std::shared_ptr<Computers> computers;
  int tunnel_closes = 0;
};

TEST_F(Removal, AComputerNotAddedHere) {
  // Names match exactly: "Box" does not find "box", and the refusal repeats the name as it was
  // asked for.
  EXPECT_EQ(reach_remove_computer(*computers, "Box", {}, {}, {}), std::unexpected(std::string("Box is not added here")));
  expect_nothing_changed();
}

TEST_F(Removal, SentKeysAreForgottenThereFirstAndTheHeldChatsWhileTheLinkStands) {
  keys_sent();
  answering();
  ASSERT_TRUE(remove({}));
  // The call maps each provider to the fingerprint of the key sent, here
  // {"forget":{"openai":"aaa..."}}, and it must come before the callback's entry.
  EXPECT_EQ(steps, (std::vector<std::string>{
                       R"(chat_key {"forget":{"openai":")" + std::string(64, 'a') + R"("}})", "forgetting, linked"}));
  expect_forgotten_here();
}

TEST_F(Removal, WithoutSentKeysAnAddressComputerIsOnlyForgottenHere) {
  // answering() is not called here, yet the removal succeeds: the link has to answer only when
  // there are keys to forget over it.
  ASSERT_TRUE(remove({}));
  EXPECT_EQ(steps, std::vector<std::string>{"forgetting, linked"}) << "no call over the link";
  expect_forgotten_here();
}

TEST_F(Removal, SentKeysAndALinkThatDoesNotAnswerKeepEverything) {
  keys_sent();
  EXPECT_EQ(remove({}), std::unexpected(std::string(
                            "box is not answering, so the keys this computer sent there cannot be forgotten there. "
                            "Remove it here only, and they stay on box")));
  // Empty means the link's status was checked before a call was tried, and that the callback did
  // not run either.
  EXPECT_TRUE(steps.empty());
  expect_nothing_changed();
  EXPECT_TRUE(record_there(interact::kKeysSentKind, "box"));
}

TEST_F(Removal, AFailedForgettingOfTheKeysIsTheFailure) {
  keys_sent();
  answering();
  peer->fail = interact::LinkFailureKind::other;
  auto removed = remove({});
  ASSERT_FALSE(removed);
  EXPECT_THAT(removed.error(), ::testing::HasSubstr("no such method"));
  EXPECT_EQ(steps.size(), 1u) << "only the chat_key call";
  expect_nothing_changed();
}

// The link's failure keeps its kind: a computer that stops answering while
// its keys are forgotten is not answering, not a refusal.
TEST_F(Removal, TheForgettingsFailureKeepsTheLinksKind) {
  keys_sent();
  answering();
  const struct {
    interact::LinkFailureKind link;
    UiErrorKind kind;
    std::string shown;
  } rows[] = {
      {interact::LinkFailureKind::not_answering, UiErrorKind::NotAnswering, "box is not answering"},
      {interact::LinkFailureKind::signed_out, UiErrorKind::Refused, "box signed this computer out: pair again"},
  };
  // Both rows use one fixture. The second removal can reach the peer only because the first
  // failure left the keys-sent record and the answering link in place, so the loop also covers
  // trying again.
  for (const auto& row : rows) {
    peer->fail = row.link;
    // Called directly because remove() reduces the error to its text and the kind is checked here.
    auto removed = reach_remove_computer(*computers, "box", {}, {}, {});
    ASSERT_FALSE(removed) << row.shown;
    EXPECT_EQ(removed.error().kind, row.kind) << row.shown;
    EXPECT_EQ(removed.error().full_text(), row.shown);
    expect_nothing_changed();
  }
}

// The record's delete and the token's removal are the steps here that can
// fail: either failing leaves the computer whole, its record, token, link,
// tunnel and held chats kept, and its held chats not forgotten there.
class RemovalFailingHere;
// break_it takes the fixture, so each row can damage its own store or secrets just before the
// removal; here_only picks which order of steps is exercised.
struct FailingStep {
  std::string name;
  void (*break_it)(RemovalFailingHere&);
  std::string shown;
  bool here_only;
};

class RemovalFailingHere : public Removal, public ::testing::WithParamInterface<FailingStep> {
 public:
  // The trigger lives in the database file, so it also stops deletes made through the store's own
  // connection. It aborts only for records of kind "computer", leaving other writes working, and
  // its message surfaces as "sqlite: disk says no".
  static void refuse_deletes(RemovalFailingHere& t) {
    store::testing::RawDb(t.store->root() / "meta.db")
        .exec("CREATE TRIGGER keep_computers BEFORE DELETE ON records WHEN OLD.kind = 'computer' "
              "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  }
  // By the time the token's removal is refused the record has already been deleted, so finding the
  // computer afterwards shows that the record was put back.
  static void refuse_removals(RemovalFailingHere& t) { t.secrets->refuse_remove = true; }
};

TEST_P(RemovalFailingHere, ForgetsNothing) {
  const FailingStep& step = GetParam();
  keys_sent();
  answering();
  step.break_it(*this);
  auto removed = remove({.here_only = step.here_only});
  ASSERT_FALSE(removed);
  EXPECT_THAT(removed.error(), ::testing::HasSubstr(step.shown));
  // steps need not be empty: without here_only the chat_key call has already succeeded by now.
  // Only the callback's entries must be missing, since held chats may be forgotten only once
  // record and token are gone.
  EXPECT_THAT(steps, ::testing::Not(::testing::Contains(::testing::StartsWith("forgetting"))));
  expect_nothing_changed();
  // Kept even where the peer has already forgotten the key, so another attempt sends the same
  // forget again.
  EXPECT_TRUE(record_there(interact::kKeysSentKind, "box"));
}

// Each failing step runs both ways because here_only moves the callback to the end; neither order
// may reach it after a failure.
INSTANTIATE_TEST_SUITE_P(
    Steps, RemovalFailingHere,
    ::testing::Values(FailingStep{"RecordDelete", &RemovalFailingHere::refuse_deletes, "sqlite: disk says no", false},
                      FailingStep{"RecordDeleteHereOnly", &RemovalFailingHere::refuse_deletes, "sqlite: disk says no",
                                  true},
                      FailingStep{"TokenRemoval", &RemovalFailingHere::refuse_removals, "bus gone", false},
                      FailingStep{"TokenRemovalHereOnly", &RemovalFailingHere::refuse_removals, "bus gone", true}),
    [](const ::testing::TestParamInfo<FailingStep>& info) { return info.param.name; });

// The link is not answering and keys were sent, which stops an ordinary removal. Here it succeeds
// with no chat_key call, delete_store has no effect, and "unlinked" shows the callback ran after
// the link was dropped.
TEST_F(Removal, HereOnlyContactsNothing) {
  keys_sent();
  ASSERT_TRUE(remove({.delete_store = true, .here_only = true}));
  EXPECT_EQ(steps, std::vector<std::string>{"forgetting, unlinked"});
  expect_forgotten_here();
}

}  // namespace
}  // namespace qiv::ui
