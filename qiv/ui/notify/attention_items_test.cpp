// The flat attention list of a host: its pending work, then the chats' open
// approvals (the host's table and the held chats'), and the callback that
// outlives the host.
#include "qiv/ui/notify/attention_items.hpp"

#include <gtest/gtest.h>

#include "qiv/core/record.hpp"
#include "qiv/interact/interaction/registry.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/host_notices.hpp"
#include "qiv/ui/host/test_support.hpp"

namespace qiv::ui {
namespace {

using interact::Item;
using interact::Kind;

// Place and time are the same for each item made here; the 42 comes back as asked_ms in the
// expected list.
Item pending(std::string id, Kind kind, std::optional<std::string> task, std::string line) {
  Item item;
  item.id = std::move(id);
  item.kind = kind;
  item.project = "p";
  item.task = std::move(task);
  item.title = "t";
  item.place = "Personal · coder";
  item.line = std::move(line);
  item.at_ms = 42;
  return item;
}

// Keys in `extra` replace the defaults, so a test can add a chat or time, or spoil the title. The
// line holds a double space, a newline and a tab, which must all collapse: "ls -la now".
Json approval(Json request, Json extra = Json::object()) {
  Json view{{"request", std::move(request)}, {"title", "Run a command?"}, {"line", "ls  -la\n\tnow"}};
  view.update(extra);
  return view;
}

class AttentionItemsTest : public ::testing::Test, protected testing::HostFixture {
 protected:
  // The host's callbacks read these two lists at each call and not when the host opens, so a test
  // may fill them before or after open(). They capture the fixture, which must therefore outlive
  // the calls.
  std::vector<Json> pending_items;
  std::vector<Json> held_events;

  std::shared_ptr<Host> open() {
    HostOptions o;
    o.engine = next_engine();
    o.pending_attention = [this](Host&) { return pending_items; };
    o.routes.held_approvals = [this](Host&) { return held_events; };
    auto opened = Host::open(with_host_defaults(std::move(o)), {});
    EXPECT_TRUE(opened) << opened.error();
    // A failed open is recorded above and gives null, which the tests check before they go on.
    return opened ? opened->host : nullptr;
  }
};

TEST_F(AttentionItemsTest, PendingWorkFirstThenTheChatsOwnApprovals) {
  // The two names lie on either side of the 60-character limit for a source: eighty is cut to 59
  // characters and "…", while sixty fits exactly and stays whole.
  const std::string eighty(80, 'n');
  const std::string sixty(60, 's');
  // Work without a task has no id to put in its route, so the route expected below is "work/"
  // alone.
  Item unavailable = pending("attention-unavailable", Kind::failed, std::nullopt, "sqlite: no such table");
  unavailable.place = "This computer";
  pending_items = {
      rec::write_value(pending("q1", Kind::question, "t1", "Waiting   for\nyou")),
      rec::write_value(pending("failed/t2", Kind::failed, "t2", std::string(150, 'x'))),
      rec::write_value(unavailable),
  };
  // This approval was asked at 7, before s3's at 9, yet is expected last: the held chats follow
  // the host's table whatever the times say.
  held_events = {approval(Json{{"session", "h1"}}, Json{{"chat", eighty}, {"asked_ms", 7}})};
  auto host = open();
  ASSERT_TRUE(host);
  // The table keeps ids in order: these come out as added.
  host->add_approval({approval(Json{{"session", "s1"}}), nullptr});  // no chat, no asked_ms
  host->add_approval({approval(Json{{"session", "s2"}, {"agent", "coder"}}), nullptr});  // an agent's: left out
  // An agent that is present but null counts as no agent, so this approval stays in the list,
  // unlike the one before it.
  host->add_approval({approval(Json{{"agent", nullptr}, {"session", "s3"}}, Json{{"chat", sixty}, {"asked_ms", 9}}),
                      nullptr});
  host->add_approval({approval(Json{{"session", 5}}), nullptr});  // no string session: left out
  // A negative time counts as unknown and becomes 0, and a title that is no string is left out, so
  // the text is the line alone with no space before it.
  host->add_approval({approval(Json{{"session", "s4"}}, Json{{"asked_ms", -3}, {"title", 1}}), nullptr});

  // Five approvals were added to the table and three are left. The 150-character line is cut to
  // 139 characters and "…", which makes the 140 a text may have.
  const std::vector<AttentionItem> want = {
      {"q1", "Personal · coder", "Waiting for you", "question/q1", 42, true},
      {"failed/t2", "Personal · coder", std::string(139, 'x') + "\u2026", "work/t2", 42, false},
      {"attention-unavailable", "This computer", "sqlite: no such table", "work/", 42, false},
      {"chat:s1:0", "a chat", "Run a command? ls -la now", "chat:s1", 0, true},
      {"chat:s3:9", sixty, "Run a command? ls -la now", "chat:s3", 9, true},
      {"chat:s4:0", "a chat", "ls -la now", "chat:s4", 0, true},
      {"chat:h1:7", std::string(59, 'n') + "\u2026", "Run a command? ls -la now", "chat:h1", 7, true},
  };
  EXPECT_EQ(attention_items(*host), want);
  host->close();
}

TEST_F(AttentionItemsTest, TheCallbackGivesNothingOnceTheHostIsGone) {
  pending_items = {rec::write_value(pending("q1", Kind::question, "t1", "Waiting"))};
  auto host = open();
  ASSERT_TRUE(host);
  const auto source = attention_items_source(host);
  EXPECT_EQ(source().size(), 1u);
  host->close();
  // The test gives up its own reference here. If the source held the host strongly, the host would
  // live on and q1 would still be listed.
  host.reset();
  EXPECT_TRUE(source().empty());
}

// What the waiting list says of a stored record that did not read, and of a
// project whose work did not open, by kind: its id and line.
TEST(UnreadableRecordNotice, NamesTheRecordOrTheProjectInThePersonsWords) {
  // The ids are built as "unreadable/", the record's kind and the record's id. The last case has
  // an empty id, so a number takes its place.
  const struct {
    interact::UnreadableRecord record;
    std::string id;
    std::string line;
  } cases[] = {
      {{std::string(orchestrate::kScheduleKind), "s-bad", "missing field `project`"},
       "unreadable/orch_schedule/s-bad",
       "The stored schedule `s-bad` does not read (missing field `project`), so it was left as it is and not taken "
       "up."},
      {{std::string(interact::kProjectWorkKind), "p-1", "no coordinator"},
       "unreadable/project_work/p-1",
       "The stored work of the project `p-1` does not read (no coordinator), so it was left as it is and not taken "
       "up."},
      {{"orch_task", "", "not an object"},
       "unreadable/orch_task/#3",
       "A stored task without an id does not read (not an object), so it was left as it is and not taken up."},
  };
  for (const auto& c : cases) {
    // The 3 is seen only in the case without an id, as "#3"; the other two cases get the same
    // number and must not show it.
    const interact::Item item = unreadable_record_notice(c.record, 3, 7);
    EXPECT_EQ(item.id, c.id);
    EXPECT_EQ(item.line, c.line);
    EXPECT_EQ(item.title, "A stored record could not be read");
  }
}

}  // namespace
}  // namespace qiv::ui
