// /connect and /disconnect on a chat whose runtime has a connection store,
// with a loopback stand-in for Google's endpoints, and the ✓/○/! list.
#include "qiv/interact/commands/connect_commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "qiv/connect/secrets/secret_store.hpp"
#include "qiv/interact/commands/builtin.hpp"
#include "qiv/interact/interaction/approval_route.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::interact {
namespace {

// "mark|label|detail|command" per row of the reply's table, then its texts.
std::string shown(const Report& report) {
  // Blocks are rendered in the report's own order, and kinds other than text and table add nothing
  // here, so a test that needs another kind must extend this first.
  std::string out;
  for (const auto& block : report.blocks) {
    if (const auto* text = std::get_if<block::Text>(&block)) out += "text " + text->text + "\n";
    if (const auto* table = std::get_if<block::Table>(&block)) {
      for (const auto& row : table->rows) {
        // The bar follows each cell instead of separating them, so the command stands after the
        // last bar and a row without one ends in "|-".
        for (const auto& cell : row.cells) out += cell.text + "|";
        out += row.command.value_or("-") + "\n";
      }
    }
  }
  return out;
}

// Label and description are derived from the id, so "web" gives "Lweb" and "does web" and an
// expected row shows which field each text came from. The optional arguments follow in order:
// account, reason, and whether the person may switch the capability off.
connect::CapabilityView view(std::string id, connect::CapabilityState state, std::optional<std::string> account = {},
                             std::optional<std::string> why = {}, bool can_switch = false) {
  return {.row = {.id = id, .label = "L" + id, .says = "does " + id, .provider = std::nullopt,
                  .account = std::move(account), .state = state, .why = std::move(why)},
          .added = false,
          .can_switch = can_switch};
}

// A ready capability carries a command only when it can be switched: "computer" offers
// /disconnect, while "web" and "mail" end in "-". The account or the reason is joined to the
// description by a middle dot.
TEST(CapabilitiesListView, EachStateHasItsMarkDetailAndCommand) {
  using enum connect::CapabilityState;
  EXPECT_EQ(shown(capabilities_list_view({})), "text This app gives its agents no capabilities yet.\n");
  EXPECT_EQ(shown(capabilities_list_view({view("web", ready), view("mail", ready, "p@example.com"),
                                          view("computer", ready, {}, {}, true), view("calendar", connect),
                                          view("screen", off), view("x", unavailable, {}, "no sign-in")})),
            "\u2713|Lweb|does web|-\n"
            "\u2713|Lmail|does mail \u00b7 p@example.com|-\n"
            "\u2713|Lcomputer|does computer|/disconnect computer\n"
            "\u25cb|Lcalendar|does calendar \u00b7 /connect calendar|/connect calendar\n"
            "\u25cb|Lscreen|does screen \u00b7 /connect screen|/connect screen\n"
            "!|Lx|does x \u00b7 no sign-in|-\n");
}

// Stands in for the browser: it keeps the links it is given, and clearing `opens` makes it refuse
// them.
class Opener final : public LinkOpener {
 public:
  bool opens = true;
  std::vector<std::string> opened;
  std::expected<void, std::string> open(std::string_view link) override {
    // Recorded before the refusal, so a test can still compare the link that failed to open with
    // the one the reply prints.
    opened.emplace_back(link);
    if (!opens) return std::unexpected(std::string("no browser"));
    return {};
  }
};

class ConnectCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The command reads the program's own environment, as the desktop does.
    ::setenv("QIV_GOOGLE_CLIENT_ID", "cid", 1);
    google.on("POST", "/revoke", [](const auto&) { return qiv::testing::Reply::whole(200, "{}"); });
    // The catalog's Google addresses are rebuilt on the loopback server's origin, which keeps
    // sign-in links and revocations on this machine. The secret store shares the "home" folder
    // with the connection store.
    store = connect::ConnectionStore::open(
        dir.path() / "home",
        connect::Catalog::builtin(connect::GoogleAddresses::with_endpoint_origin(google.url("")).value()),
        connect::SecretStore::open(dir.path() / "home", env).value());
    sdk::QivBuilder builder(env);
    builder.workspace(dir.path() / "ws")
        .provider(std::make_shared<model::MockClient>(model::MockSetup{}))
        .files(true)
        .connection_store(store);
    auto built = std::move(builder).build();
    ASSERT_TRUE(built.has_value()) << built.error().text();
    InteractionConfig config;
    config.name = "QIV";
    config.runtime = sdk::AgentRuntime(std::make_shared<const sdk::QivRuntime>(std::move(*built)));
    config.builtins = builtin_commands();
    // The fixture keeps its own pointer to the same opener, so a test can flip `opens` after the
    // engine is built.
    config.link_opener = opener;
    auto opened = Interaction::open(std::move(config), OpenOptions{}, ApprovalRoute::open().first);
    ASSERT_TRUE(opened) << opened.error().message;
    engine = std::move(opened->engine);
  }
  void TearDown() override { ::unsetenv("QIV_GOOGLE_CLIENT_ID"); }
  // The word must name a registered command, since the lookup result is used directly. A failure
  // becomes "error ..." text, so success and refusal compare the same way.
  std::string run(std::string_view word, std::string_view args) {
    auto reply = find_command(engine->commands(), word)->run(*engine, args, {});
    return reply ? shown(reply->report) : "error " + reply.error();
  }
  // Puts the account in place without a sign-in. The secret's key is "account:" followed by the
  // account id, here "account:google:7"; the two must match for a disconnect to find the token it
  // revokes.
  void connect_mail() {
    store->account_put({.id = "google:7", .provider = "google", .name = "p@example.com",
                        .scopes = {"https://www.googleapis.com/auth/gmail.send"}, .connected_at = 1});
    ASSERT_TRUE(store->secrets()->put("account:google:7", "rt-7").has_value());
  }

  // Members are destroyed in reverse order, so the engine and the store go before the server and
  // the folder they use.
  qiv::testing::TempDir dir;
  qiv::testing::FakeHttpServer google;
  model::MapEnvironment env;
  connect::SharedConnections store;
  std::shared_ptr<Opener> opener = std::make_shared<Opener>();
  std::unique_ptr<Interaction> engine;
};

// The list while no account is connected; both tests compare against it, before a connection and
// after one is removed.
const std::string kList =
    "\u2713|Files|read and write files in the project folder|-\n"
    "\u25cb|Mail|send email from your account \u00b7 /connect mail|/connect mail\n"
    "\u25cb|Calendar|see your events and add new ones \u00b7 /connect calendar|/connect calendar\n";

TEST_F(ConnectCommands, ConnectOpensTheSignInAndShowsTheList) {
  EXPECT_EQ(run("connect", ""), kList);
  EXPECT_TRUE(opener->opened.empty());

  // The argument is trimmed and matched without regard to case.
  EXPECT_EQ(run("connect", "  MAIL "),
            "text Opened the sign-in in your browser. Once you allow it there, the capability is ready for the next "
            "turn.\n" + kList);
  ASSERT_EQ(opener->opened.size(), 1u);
  EXPECT_TRUE(opener->opened[0].starts_with(google.url("/o/oauth2/v2/auth?response_type=code&client_id=cid&")))
      << opener->opened[0];

  // With no browser the reply must carry the link itself. `run` is called first because it adds
  // the second link, which `opened[1]` then reads.
  opener->opens = false;
  const std::string fallback = run("connect", "calendar");
  EXPECT_TRUE(fallback.starts_with("text Open this page to sign in, then come back:\n" + opener->opened[1] + "\n"))
      << fallback;

  // A known capability that needs no account and an unknown word are refused with different texts.
  EXPECT_EQ(run("connect", "computer"), "error Computer needs no account");
  EXPECT_EQ(run("connect", "spreadsheets"), "error unknown capability `spreadsheets`");
  // Done last, because a connected account would change the list the earlier checks expect.
  connect_mail();
  EXPECT_EQ(run("connect", "mail"), "error Mail is already connected");
}

TEST_F(ConnectCommands, DisconnectRevokesForgetsAndShowsTheList) {
  EXPECT_EQ(run("disconnect", "   "), "error usage: /disconnect <capability>");
  // The refusal quotes the word as it was typed, capitals included.
  EXPECT_EQ(run("disconnect", "COMPUTER"), "error `COMPUTER` is not connected");
  connect_mail();
  EXPECT_EQ(run("disconnect", "mail"),
            "text Disconnected p@example.com. QIV's access is revoked; every capability it served needs connecting "
            "again.\n" + kList);
  EXPECT_TRUE(store->accounts().empty());
  // The single request is the revocation, and its body carries the token that `connect_mail`
  // stored.
  ASSERT_EQ(google.requests().size(), 1u);
  EXPECT_EQ(google.requests()[0].body, "token=rt-7&client_id=cid");

  // A revocation Google does not confirm is told as such.
  google.on("POST", "/revoke", [](const auto&) { return qiv::testing::Reply::whole(500, "{}"); });
  connect_mail();
  // The provider's name works as the argument too, not just a capability's. The account is dropped
  // here even though the server answered 500.
  EXPECT_TRUE(run("disconnect", "google").starts_with(
      "text Disconnected p@example.com here, but Google did not confirm that QIV's access is revoked: remove it in "
      "your Google account.\n"));
}

}  // namespace
}  // namespace qiv::interact
