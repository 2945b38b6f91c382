// /waiting on a real engine over a temporary store, with a waiting list that
// stands in for the host's attention list and records what it was asked.
#include <gtest/gtest.h>

#include "qiv/interact/commands/builtin.hpp"
#include "qiv/interact/interaction/approval_route.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/interact/interaction/runtime_test_support.hpp"
#include "qiv/interact/interaction/waiting_list.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::interact {
namespace {

// Keeps its items in memory and logs detail, clear and answer as text in calls, so a test can
// check which were made and in what order. Reading local_items is not logged.
class RecordedList final : public WaitingList {
 public:
  std::vector<Item> items;
  std::map<std::string, Json> details;
  // While set, every clear fails with this text and the items stay.
  std::optional<std::string> clear_error;
  std::vector<std::string> calls;

  std::vector<Item> local_items() override { return items; }
  std::expected<Json, InteractError> detail(const Item& item, std::stop_token) override {
    calls.push_back("detail " + item.id);
    const auto found = details.find(item.id);
    // An id without an entry gives a null Json, which the command treats as having no text to
    // show.
    return found == details.end() ? Json() : found->second;
  }
  std::expected<void, InteractError> clear(const Item& item, std::stop_token) override {
    // Logged before the failure check, so a refused clear shows up in calls as well.
    calls.push_back("clear " + item.id);
    if (clear_error) return std::unexpected(InteractError(InteractErrorKind::Runtime, *clear_error));
    std::erase_if(items, [&](const Item& i) { return i.id == item.id; });
    return {};
  }
  std::expected<void, InteractError> answer(const Item& item, runtime::ApprovalDecision decision,
                                            std::stop_token) override {
    // The decision is logged in its written form: the word "always" arrives here as allow_always.
    // The item is not removed, so the same question can be answered again.
    calls.push_back("answer " + item.id + " " + rec::write_value(decision).get<std::string>());
    return {};
  }
};

// Leaves runtime unset, which makes the item a local one. Title and line differ on purpose of
// telling them apart: a local item opens under its line, a linked one under its title.
Item item(std::string id, Kind kind, std::uint64_t at_ms, std::string line) {
  Item out;
  out.id = std::move(id);
  out.kind = kind;
  out.project = "p";
  out.title = "title of " + out.id;
  out.place = "demo";
  out.line = std::move(line);
  out.at_ms = at_ms;
  return out;
}

// Calls waiting_command directly on an opened engine. The engine and the test share list_, so a
// test can change what waits between two calls.
class WaitingCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InteractionConfig c;
    c.name = "QIV";
    c.runtime = runtime_;
    c.builtins = builtin_commands();
    auto [route, pending] = ApprovalRoute::open();
    auto opened = Interaction::open(std::move(c), OpenOptions{}, route);
    ASSERT_TRUE(opened) << opened.error().message;
    engine_ = std::move(opened->engine);
    engine_->set_waiting_list(list_);
  }

  // Turns a failed command into an object with only "error", so tests can compare failures and
  // reports alike.
  Json run(std::string_view args) {
    auto reply = waiting_command(*engine_, args, {});
    if (!reply) return Json{{"error", reply.error()}};
    return rec::write_value(reply->report);
  }
  // The text blocks as "tone text".
  std::vector<std::string> texts(std::string_view args) {
    const Json report = run(args);
    if (report.contains("error")) return {"error " + report["error"].get<std::string>()};
    std::vector<std::string> out;
    for (const Json& b : report["blocks"]) {
      // A block without a tone is read as normal. Tables and fields are passed over, so texts("")
      // shows the hints but not the rows.
      if (b["type"] == "text") out.push_back(b.value("tone", std::string("normal")) + " " + b["text"].get<std::string>());
    }
    return out;
  }
  // Given out of order: the command lists them as 1 q1, 2 x1, 3 f1. The positions in list_->items
  // stay f1, q1, x1, so index and shown number differ.
  void three_items() {
    list_->items = {item("f1", Kind::finished, 10, "done"), item("q1", Kind::question, 5, "may I?"),
                    item("x1", Kind::failed, 20, "broke")};
  }

  // Declared before runtime_, whose store lies inside it: members are built in this order and
  // destroyed in reverse, so the directory outlasts both runtime and engine.
  qiv::testing::TempDir dir_;
  sdk::AgentRuntime runtime_{testing::runtime_in(dir_.path() / "ws")};
  std::shared_ptr<RecordedList> list_ = std::make_shared<RecordedList>();
  std::unique_ptr<Interaction> engine_;
};

TEST_F(WaitingCommandTest, ListsQuestionsFirstNewestFirstAndRemembersTheNumbers) {
  EXPECT_EQ(texts(""), std::vector<std::string>{"muted Nothing is waiting for you."});
  three_items();
  list_->items.push_back(item("q2", Kind::question, 7, "and this?"));
  const Json report = run("");
  EXPECT_EQ(report["title"], "Waiting for you");
  const Json& table = report["blocks"][0];
  ASSERT_EQ(table["type"], "table");
  std::vector<std::string> rows;
  for (const Json& row : table["rows"]) {
    rows.push_back(row["cells"][0]["text"].get<std::string>() + " " + row["cells"][1]["text"].get<std::string>() + " " +
                   row["cells"][1].value("tone", std::string("normal")) + " " + row["command"].get<std::string>());
  }
  // The times are q2 7, q1 5, x1 20 and f1 10. Both questions lead although they are the oldest,
  // and within each group the later time wins.
  EXPECT_EQ(rows, (std::vector<std::string>{"1 and this? warning /waiting 1", "2 may I? warning /waiting 2",
                                            "3 broke error /waiting 3", "4 done success /waiting 4"}));
  EXPECT_EQ(table["columns"][0]["align"], "right");
  EXPECT_EQ(texts(""), (std::vector<std::string>{
                           "muted Answer a question: /waiting <n> once|session|always|deny",
                           "muted Open one: /waiting <n>. Clear what is done or failed: /waiting clear"}));
  EXPECT_EQ(engine_->waiting_numbers().size(), 4u);
  // Index 2 is the row shown as 3; the key has no runtime because x1 is local.
  EXPECT_EQ(engine_->waiting_numbers()[2], (WaitingKey{std::nullopt, "x1"}));

  // Without a question in the list, the hint on how to answer is left out.
  list_->items = {item("f1", Kind::finished, 10, "done")};
  EXPECT_EQ(texts(""), std::vector<std::string>{
                           "muted Open one: /waiting <n>. Clear what is done or failed: /waiting clear"});
}

TEST_F(WaitingCommandTest, NumbersFollowTheListLastShown) {
  three_items();
  // With no listing yet, even malformed words get this message, as the numbers are checked before
  // the word is parsed.
  for (const char* word : {"2", "0", "-1", "x", "99"}) {
    EXPECT_EQ(texts(word), std::vector<std::string>{"warning Numbers follow the list. /waiting shows it."}) << word;
  }
  run("");
  // Each word fails in its own way: 0 and 99 are out of range, "+" has no digits, "Clear" is not
  // the lower-case keyword, and the twenty nines overflow 64 bits.
  for (const char* word : {"0", "-1", "x", "99", "+", "Clear", "99999999999999999999"}) {
    EXPECT_EQ(texts(word), std::vector<std::string>{"warning No item " + std::string(word) +
                                                    ". /waiting lists what waits now."})
        << word;
  }
  // Opening x1 also clears it. The next "2" must then report it gone instead of opening f1, which
  // has moved up to second place.
  EXPECT_EQ(run("+2")["title"], "broke");
  EXPECT_EQ(texts("2"),
            std::vector<std::string>{"muted Item 2 is no longer waiting. /waiting lists what waits now."});
  EXPECT_EQ(engine_->waiting_numbers().size(), 3u);
}

TEST_F(WaitingCommandTest, OpeningAFailedItemShowsItsTextAndClearsIt) {
  three_items();
  list_->items[2].chat = "0123456789abcdef";
  list_->details["x1"] = "the disk was full";
  run("");
  const Json report = run("2");
  EXPECT_EQ(report["title"], "broke");
  EXPECT_EQ(report["blocks"][0]["fields"][0]["label"], "Where");
  EXPECT_EQ(report["blocks"][0]["fields"][0]["value"], "demo");
  list_->calls.clear();
  // The first opening cleared x1, so it is put back under the same id; number 2 finds it again
  // without a new listing.
  list_->items.push_back(item("x1", Kind::failed, 20, "broke"));
  list_->items.back().chat = "0123456789abcdef";
  EXPECT_EQ(texts("2"), (std::vector<std::string>{"error the disk was full", "muted Its chat: /resume 01234567"}));
  // The detail has to be read before the item is cleared.
  EXPECT_EQ(list_->calls, (std::vector<std::string>{"detail x1", "clear x1"}));

  list_->items.push_back(item("x1", Kind::failed, 20, "broke"));
  list_->clear_error = "store: the disk is full";
  // The detail was read, but the failed clear replaces the whole report, so its text does not
  // appear.
  EXPECT_EQ(texts("2"), std::vector<std::string>{"error store: the disk is full"});
}

TEST_F(WaitingCommandTest, OpeningAQuestionListsItsChoicesAndKeepsIt) {
  three_items();
  run("");
  // No choices are set yet, so the list of labels before the full stop is empty.
  EXPECT_EQ(texts("1"), std::vector<std::string>{"muted . Answer: /waiting 1 once|session|always|deny"});
  list_->items[1].choices = {Choice{"Allow once", runtime::ApprovalDecision::allow_once, std::nullopt},
                             Choice{"Deny", runtime::ApprovalDecision::deny, std::nullopt}};
  EXPECT_EQ(texts("1"),
            std::vector<std::string>{"muted Allow once, Deny. Answer: /waiting 1 once|session|always|deny"});
  // Opening a local question asks the list for neither a detail nor a clear.
  EXPECT_TRUE(list_->calls.empty());
}

TEST_F(WaitingCommandTest, AnswersOnlyQuestionsWithKnownWords) {
  three_items();
  run("");
  EXPECT_EQ(texts("3 once"), std::vector<std::string>{"warning Item 3 is not a question. /waiting 3 opens it."});
  // The kind is checked before the word, and the message prints the parsed number, so the plus
  // sign is gone.
  EXPECT_EQ(texts("+3 whatever"),
            std::vector<std::string>{"warning Item 3 is not a question. /waiting 3 opens it."});
  // The answer words are case-sensitive: "Yes" is refused here, while "yes" below counts as
  // allow_once.
  EXPECT_EQ(texts("1 Yes"), std::vector<std::string>{"warning `Yes`: answer once, session, always or deny"});
  EXPECT_TRUE(list_->calls.empty());
  EXPECT_EQ(texts("1 yes ignored words"), std::vector<std::string>{"success Answered: title of q1"});
  EXPECT_EQ(texts("1   always"), std::vector<std::string>{"success Answered: title of q1"});
  EXPECT_EQ(list_->calls, (std::vector<std::string>{"answer q1 allow_once", "answer q1 allow_always"}));
  // Answering keeps the numbers, so the user can go on down the same list.
  EXPECT_EQ(engine_->waiting_numbers().size(), 3u);
}

TEST_F(WaitingCommandTest, ClearTakesWhatIsNotAQuestionAndForgetsTheNumbers) {
  three_items();
  run("");
  EXPECT_EQ(texts("clear"), (std::vector<std::string>{"success 2 items",
                                                      "muted Cleared. The work stays in its chat and in /agents."}));
  // Clearing follows the sorted order, x1 at 20 before f1 at 10, and q1 is never asked about.
  EXPECT_EQ(list_->calls, (std::vector<std::string>{"clear x1", "clear f1"}));
  // q1 still waits, but its number was forgotten with the rest.
  EXPECT_EQ(texts("1"), std::vector<std::string>{"warning Numbers follow the list. /waiting shows it."});

  list_->items.push_back(item("f2", Kind::finished, 1, "again"));
  list_->clear_error = "store: locked";
  run("");
  // A refused clear of a local item only keeps it out of the count; the numbers are dropped all
  // the same.
  EXPECT_EQ(texts("clear")[0], "success 0 items");
  EXPECT_TRUE(engine_->waiting_numbers().empty());
}

TEST_F(WaitingCommandTest, ALinkedItemOpensOnItsComputer) {
  Item away = item("r1", Kind::question, 3, "over there");
  // The runtime alone makes the item a linked one, so the test needs no real link and can serve it
  // from the local list.
  away.runtime = "laptop";
  away.place = "laptop · demo";
  list_->items = {away};
  list_->details["r1"] = "Write the file?";
  run("");
  const Json report = run("1");
  EXPECT_EQ(report["title"], "title of r1");
  EXPECT_EQ(report["blocks"][0]["fields"][0]["label"], "where");
  // The item can be opened a second time because opening a linked item does not clear it.
  EXPECT_EQ(texts("1"), (std::vector<std::string>{"normal Write the file?",
                                                  "muted Answer here: /waiting 1 once|session|always|deny",
                                                  "muted It is on laptop."}));
}

TEST_F(WaitingCommandTest, WithoutAWaitingListTheCommandSaysSo) {
  // The missing list is reported before the arguments are looked at, so even a bare /waiting gives
  // the error.
  engine_->set_waiting_list(nullptr);
  EXPECT_EQ(texts(""), std::vector<std::string>{"error this app keeps no waiting list"});
}

}  // namespace
}  // namespace qiv::interact
