// The computers list over a real store: adding by address keeps the token,
// the record and one link; linking at opening warns and goes on; the three
// tables in memory.
#include "qiv/ui/places/computers/computers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/store/records.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/ui/places/computers/computers_test_support.hpp"

namespace qiv::ui {
namespace {

using ::testing::HasSubstr;

// gtest builds a new fixture object for each test, so the folder, the store, the credential table
// and the links registry start empty every time. The protected base still lets the test bodies
// reach store, secrets, links, hub and open(), because TEST_F derives from this class.
class ComputersList : public ::testing::Test, protected testing::ComputersFixture {};

TEST_F(ComputersList, AddingByAddressKeepsTheTokenTheRecordAndOneLinkAndReplacesAnEarlierOne) {
  auto computers = open();
  // A removal mark is planted under the name before it is added. Without it the check further
  // down, that adding clears the mark, would pass on an empty store.
  ASSERT_TRUE(store::store_record_put(*store, "computer_removed", "box.lan", "", Json{{"name", "box.lan"}}));
  ASSERT_TRUE(computers->add_by_address("box.lan", "https://box.lan:7443", "qivs_first"));
  // Same name and address with another token. The secret and the link must both move to the second
  // token, and the registry must still hold one entry.
  ASSERT_TRUE(computers->add_by_address("box.lan", "https://box.lan:7443", "qivs_second"));

  EXPECT_EQ(secrets->items.at("computer:box.lan"), "qivs_second");
  auto link = links->get("box.lan");
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ((*link)->url(), "https://box.lan:7443");
  EXPECT_EQ((*link)->token(), "qivs_second");
  EXPECT_EQ(links->entries().size(), 1u);
  // The printed text is compared, so the order of the keys is pinned along with their values. The
  // address flag is true here and false for the ssh record in TheTablesInMemory, whose url is
  // unset.
  EXPECT_EQ(print_json(computers->list()),
            R"([{"name":"box.lan","target":"https://box.lan:7443","state":"starting","linger":true,"busy":false,)"
            R"("address":true}])");
  // Two layers are checked: the outer result says the read worked, the inner optional says whether
  // a mark is there. An unreadable store must not pass for a cleared mark.
  auto removed = store::store_record_get(*store, "computer_removed", "box.lan");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->has_value()) << "adding again forgets the removal";
  auto found = computers->find("box.lan");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->url, "https://box.lan:7443");
  EXPECT_FALSE(computers->find("Box.lan")) << "names are exact";
}

TEST_F(ComputersList, ASecretStoreThatFailsKeepsNothing) {
  auto computers = open();
  // From here the credential table refuses to keep anything. The add has to fail with that error
  // and leave neither a record in the list nor a link.
  secrets->refuse = true;
  auto added = computers->add_by_address("box.lan", "https://box.lan", "qivs_x");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "bus gone") << "the keeper's own words";
  EXPECT_EQ(computers->list(), Json::array());
  EXPECT_TRUE(links->entries().empty());
}

TEST_F(ComputersList, LinkingAtOpeningWarnsForEachComputerItCannotLinkAndGoesOn) {
  // Both records are put straight into the store, so they exist before the list is opened and
  // without links. They differ only in name and address. The token below is kept for one of them,
  // which makes that the sole reason the other cannot be linked.
  const reach::ComputerRecord lost{.name = "lost", .target = "https://lost", .socket = "", .linger = true,
                                   .token = "", .url = "https://lost"};
  const reach::ComputerRecord kept{.name = "kept", .target = "https://kept", .socket = "", .linger = true,
                                   .token = "", .url = "https://kept"};
  ASSERT_TRUE(store::store_record_put(*store, "computer", "lost", "", lost.to_json()));
  ASSERT_TRUE(store::store_record_put(*store, "computer", "kept", "", kept.to_json()));
  secrets->items["computer:kept"] = "qivs_kept";
  auto computers = open();

  // Capturing starts before link_all, since the warning is written during that call.
  qiv::testing::LogCapture log("warn");
  computers->link_all();
  EXPECT_THAT(log.text(), HasSubstr("computer lost: no token kept for lost"));
  const Json list = computers->list();
  // An ASSERT, because the lines after it index into the list. The entries come back in the order
  // they were put, lost before kept, and not by name.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "lost");
  // A computer that could not be linked stays in the list with a null state, so it can still be
  // seen and removed.
  EXPECT_TRUE(list[0]["state"].is_null()) << "no link of that name";
  EXPECT_EQ(list[1]["state"], "starting");
}

// The page hears of the opening's links once, not once per computer.
TEST_F(ComputersList, LinkingAtOpeningLinksEveryComputerWithOneNotice) {
  for (const std::string name : {"first", "second"}) {
    const reach::ComputerRecord record{.name = name, .target = "https://" + name, .socket = "", .linger = true,
                                       .token = "", .url = "https://" + name};
    ASSERT_TRUE(store::store_record_put(*store, "computer", name, "", record.to_json()));
    secrets->items["computer:" + name] = "qivs_" + name;
  }
  auto computers = open();
  // Subscribed before link_all, so that the notice it sends reaches this receiver and is counted.
  auto notices = links->subscribe();
  computers->link_all();
  // Counts until try_recv yields something other than a LinkNotice. Two computers are linked, so
  // one notice per computer would give 2 here.
  int sent = 0;
  while (std::holds_alternative<interact::LinkNotice>(notices.try_recv())) ++sent;
  EXPECT_EQ(sent, 1);
  ASSERT_EQ(links->entries().size(), 2u);
  auto second = links->get("second");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)->url(), "https://second");
  EXPECT_EQ((*second)->token(), "qivs_second");
}

TEST_F(ComputersList, AComputerSetUpOverSshIsLinkedOnlyThroughTheSshSide) {
  // An unset url is what sends link() the ssh way. The fixture's options bring no ssh side, so the
  // call ends in a refusal.
  const reach::ComputerRecord record{.name = "me@box", .target = "me@box", .socket = "/home/me/s.sock",
                                     .linger = false, .token = "qiv-1234abcd", .url = std::nullopt};
  auto computers = open();
  auto linked = computers->link(record);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "linking a computer over ssh is not built in this app");
  // The fixture sets the reach folder to dir/reach, and the tunnels folder is expected beneath it
  // even though the link was refused.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "reach/tunnels")) << "made before the tunnel is asked for";

  // ssh would read a target that begins with a dash as an option and not as a host, so it has to
  // be refused. Only the presence of a message is checked, not its wording.
  const reach::ComputerRecord bad{.name = "bad", .target = "-oProxyCommand=x", .socket = "", .linger = false,
                                  .token = "", .url = std::nullopt};
  auto refused = computers->link(bad);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().full_text(), ::testing::Not(::testing::IsEmpty())) << "the target's own refusal";
}

// What a set-up over ssh needs of the list, refused by kind with the words
// the set-up events show.
TEST_F(ComputersList, ASetUpsTokenAndFoldersFailByTheirKinds) {
  const reach::ComputerRecord record{.name = "box", .target = "me@box", .socket = "/s", .linger = true,
                                     .token = "qiv-1", .url = std::nullopt};
  // Opened directly, because the fixture's open() would fill in the credential table and the reach
  // folder that this part needs unset.
  auto bare = Computers::open(ComputersOptions{}, store, links, hub);
  auto unkept = bare->save_set_up(record, "qiv_token");
  ASSERT_FALSE(unkept);
  // A secret that cannot be kept is of kind Connect, while a folder the app does not have is of
  // kind Refused.
  EXPECT_EQ(unkept.error().kind, UiErrorKind::Connect);
  EXPECT_EQ(unkept.error().full_text(), "secret store: this app keeps no secrets");
  auto nowhere = bare->subfolder("ssh");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind, UiErrorKind::Refused);
  EXPECT_EQ(nowhere.error().full_text(), "this app keeps no folder for ssh");

  auto computers = open();
  // The list shares this table through a shared_ptr, so the switch takes effect although the list
  // is already open.
  secrets->refuse = true;
  auto refused = computers->save_set_up(record, "qiv_token");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, UiErrorKind::Connect);
  EXPECT_EQ(refused.error().full_text(), "bus gone");
  EXPECT_FALSE(computers->find("box")) << "nothing saved without its token";
}

// Counts its closes in an int of the test, held by reference, so the count can still be read after
// the list has dropped the tunnel. The int must outlive the tunnel.
struct CountedTunnel final : ComputerTunnel {
  explicit CountedTunnel(int& closes) : closes(closes) {}
  void close() override { ++closes; }
  int& closes;
};

TEST_F(ComputersList, TheTablesInMemory) {
  auto computers = open();
  const reach::ComputerRecord record{.name = "box", .target = "me@box", .socket = "/s", .linger = true,
                                     .token = "qiv-1", .url = std::nullopt};
  ASSERT_TRUE(computers->save_set_up(record, "qiv_token"));
  // The record's own token field, qiv-1, is a different value from the secret. The secret goes to
  // the credential table under computer: and the record's name.
  EXPECT_EQ(secrets->items.at("computer:box"), "qiv_token");

  EXPECT_TRUE(computers->busy_insert("me@box"));
  EXPECT_FALSE(computers->busy_insert("me@box")) << "one set-up of a target at a time";
  EXPECT_TRUE(computers->busy_insert("box")) << "with and without a user are different targets";
  // Busy is looked up by the record's target, me@box, and not by its name. After me@box is taken
  // out below, the entry for box is still in the table, yet the list shows false.
  EXPECT_EQ(computers->list()[0]["busy"], true);
  EXPECT_EQ(computers->list()[0]["address"], false);
  computers->busy_remove("me@box");
  EXPECT_EQ(computers->list()[0]["busy"], false);

  EXPECT_FALSE(computers->terminal_read("me@box"));
  computers->terminal_keep("me@box", {"ssh", "first"});
  // Keeping again under the same target replaces the earlier command line and does not add to it.
  computers->terminal_keep("me@box", {"ssh", "second"});
  EXPECT_EQ(computers->terminal_read("me@box"), (std::vector<std::string>{"ssh", "second"}));
  EXPECT_EQ(computers->terminal_read("me@box"), (std::vector<std::string>{"ssh", "second"})) << "not consumed";

  int first_closes = 0;
  int second_closes = 0;
  computers->tunnel_put("box", std::make_shared<CountedTunnel>(first_closes));
  computers->tunnel_put("box", std::make_shared<CountedTunnel>(second_closes));
  EXPECT_EQ(first_closes, 1) << "replaced";
  computers->tunnel_remove("box");
  // The second removal finds nothing under the name, so the count stays at 1 and no tunnel is
  // closed twice.
  computers->tunnel_remove("box");
  EXPECT_EQ(second_closes, 1);

  // Closing the list closes what is left; one put afterwards closes at once.
  int kept_closes = 0;
  int late_closes = 0;
  computers->tunnel_put("lab", std::make_shared<CountedTunnel>(kept_closes));
  computers->close();
  EXPECT_EQ(kept_closes, 1);
  computers->tunnel_put("lab", std::make_shared<CountedTunnel>(late_closes));
  EXPECT_EQ(late_closes, 1) << "a set-up ending after the close leaves no tunnel running";
  // Nothing was stored by the late put, so this removal closes nothing and the sum stays at one
  // close for each tunnel.
  computers->tunnel_remove("lab");
  EXPECT_EQ(kept_closes + late_closes, 2);
}

}  // namespace
}  // namespace qiv::ui
