/*
 * Exercises the capability source against a connection store opened in a temporary directory, with
 * account records written straight into it so that no sign-in runs. The catalogue is the built-in
 * one plus a notes capability, whose service the fixture registers as a small adapter. The tests
 * vary the scopes of a single account and compare whole sentences, so a change of wording in the
 * source has to be repeated here.
 */
#include "qiv/connect/connections/acquire.hpp"

#include <gtest/gtest.h>

#include "qiv/connect/connections/connection_tools.hpp"
#include "qiv/connect/secrets/secret_store.hpp"
#include "qiv/connect/services/google_tools.hpp"
#include "qiv/runtime/engine/descriptor.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::connect {
namespace {

// Both scopes must equal the ones the built-in catalogue forms from the default API origin and its
// scope paths; otherwise the account would not count as connected for mail or calendar.
const std::string kMailScope = "https://www.googleapis.com/auth/gmail.send";
const std::string kAcquireCalendarScope = "https://www.googleapis.com/auth/calendar.events";

// A service of two actions, standing in for the mail tools.
class Notes final : public runtime::ToolAdapter {
 public:
  explicit Notes(std::string account) : account_(std::move(account)) {}
  std::string namespace_name() const override { return "notes"; }
  std::vector<runtime::ActionDescriptor> descriptors() const override {
    // The acquire answer lists these names in this order.
    return {runtime::ActionDescriptor::make("notes.read", "read", RiskTier::read),
            runtime::ActionDescriptor::make("notes.write", "write", RiskTier::mutate)};
  }
  runtime::ToolResult call(std::string_view, const Json&, const runtime::CallContext&) const override { return {}; }
  // Public so that a test can see which account id the factory was given.
  std::string account_;
};

// The built-in catalogue with a capability whose service this test builds.
Catalog with_notes() {
  Catalog catalog = Catalog::builtin();
  // Two tool namespaces exercise the joining in find. Being appended last, notes also comes last
  // in the connectable note.
  catalog.capabilities.push_back({.id = "notes", .label = "Notes", .says = "keep notes", .tools = {"notes", "jot"},
                                  .provider = "google", .service = "test.notes", .scopes = {"notes.scope"}});
  return catalog;
}

class Acquiring : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory ignores the store and keeps only the account id, which is enough to tell for
    // whom the adapter was built.
    connection_service_register("test.notes", [](const SharedConnections&, const std::string& account) {
      return std::make_shared<Notes>(account);
    });
    // The services' own tests register Google's mail and calendar for the
    // whole program; here the build lacks them, whichever test ran first.
    for (const auto service : {kGoogleMailService, kGoogleCalendarService}) {
      connection_service_register(std::string(service), ConnectionServiceFactory{});
    }
    store = ConnectionStore::open(dir.path(), with_notes(), SecretStore::open(dir.path(), env).value());
  }
  // The id is the same on each call, so a test passes the full list of scopes it wants the account
  // to have, not just the added ones.
  void connect_scopes(std::vector<std::string> scopes) {
    store->account_put({.id = "google:1", .provider = "google", .name = "p@example.com", .scopes = std::move(scopes),
                        .connected_at = 1});
  }
  std::string find(std::string_view need) { return source().find(need, {}); }
  // A new source for each question is fine because it holds only the shared store and a pointer to
  // `env`, which the fixture keeps alive.
  ConnectionCapabilities source() { return ConnectionCapabilities(store, env); }

  // Declared before the store and therefore destroyed after the fixture's hold on it, so the
  // directory is still there when that is released.
  qiv::testing::TempDir dir;
  // This client id is what makes the Google capabilities connectable; the built-in catalogue
  // carries an empty one.
  model::MapEnvironment env{{"QIV_GOOGLE_CLIENT_ID", "cid"}};
  SharedConnections store;
};

TEST_F(Acquiring, FindTellsReadyConnectableAndUnknownApart) {
  connect_scopes({kMailScope});
  EXPECT_EQ(find("mail"), "Mail is ready: its tools are mail.*");
  EXPECT_EQ(find("calendar"),
            "Calendar (see your events and add new ones) is not connected. acquire_capability with need "
            "\"calendar\" asks the person to connect it.");
  EXPECT_EQ(find("web"), "no capability matches `web`.");  // no provider: never this source's
  connect_scopes({"notes.scope"});
  // The list comes from the catalogue's namespaces, not from the adapter, so "jot" appears
  // although Notes only names "notes".
  EXPECT_EQ(find("notes"), "Notes is ready: its tools are notes.*, jot.*");
  EXPECT_EQ(source().propose("calendar", {}),
            "Connecting Calendar opens the sign-in page of google for the person. Nothing changes until they allow "
            "it.");
}

TEST_F(Acquiring, AcquireCarriesTheAdapterOnlyWhenConnected) {
  // Agreed but without an account, as after a sign-in that was broken off. The same call with
  // false below must blame the person's choice instead.
  auto none = source().acquire("notes", true, {});
  EXPECT_EQ(none.text,
            "Notes is not connected: the sign-in was not finished. Do what you can without it and say what is missing.");
  EXPECT_TRUE(none.adapters.empty());
  EXPECT_FALSE(none.acquired);
  EXPECT_EQ(source().acquire("notes", false, {}).text,
            "The person did not connect Notes. Do what you can without it and say what is missing.");

  connect_scopes({"notes.scope"});
  auto got = source().acquire("notes", true, {});
  EXPECT_EQ(got.text, "Notes is connected (p@example.com). Its tools are ready to call: notes.read, notes.write.");
  ASSERT_EQ(got.adapters.size(), 1u);
  // The adapter is built for the account's id, whereas the sentence above shows the account's
  // name.
  EXPECT_EQ(std::static_pointer_cast<Notes>(got.adapters[0])->account_, "google:1");
  EXPECT_TRUE(got.acquired);
  // The tool source offers the same adapter; a connected capability whose
  // service this build lacks offers none.
  connect_scopes({"notes.scope", kMailScope});
  const auto offered = ConnectionTools(store).adapters();
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0]->namespace_name(), "notes");
}

TEST_F(Acquiring, WhatIsConnectableFollowsClientIdAndAccounts) {
  EXPECT_TRUE(source().has_connectable());
  // Only mail, calendar and notes have a provider, so the other five built-in capabilities are not
  // offered for connecting.
  EXPECT_EQ(source().connectable_note(),
            "Not connected yet. When the task needs one, call acquire_capability with its name; the person connects it "
            "in a click:\n- mail: send email from your account\n- calendar: see your events and add new ones\n"
            "- notes: keep notes");
  connect_scopes({kMailScope, "notes.scope"});
  EXPECT_EQ(source().connectable_note(),
            "Not connected yet. When the task needs one, call acquire_capability with its name; the person connects it "
            "in a click:\n- calendar: see your events and add new ones");
  connect_scopes({kMailScope, "notes.scope", kAcquireCalendarScope});
  EXPECT_FALSE(source().has_connectable());
  EXPECT_EQ(source().connectable_note(), std::nullopt);

  // With the account gone, all three would be connectable again, which leaves the missing client
  // id as the one reason for the answers below.
  store->accounts_remove("google:1");
  model::MapEnvironment no_client;
  const ConnectionCapabilities without(store, no_client);
  EXPECT_FALSE(without.has_connectable());
  EXPECT_EQ(without.connectable_note(), std::nullopt);
}

TEST_F(Acquiring, EveryNeedItKnowsGoesThroughTheApproval) {
  // A turn that may acquire without asking would otherwise never start the
  // sign-in, and the agent would read that it was not finished.
  for (const auto& [need, known] : std::vector<std::pair<std::string, bool>>{
           {"mail", true}, {"send an email about Calendar", true}, {"web", false}, {"", false}}) {
    // The long need fits both mail and calendar, but only being known counts here. "web" exists in
    // the catalogue yet has no provider, and the empty need contains no id, label or tool name.
    EXPECT_EQ(source().knows(need), known) << need;
    EXPECT_EQ(source().asks_first(need), known) << need;
  }
  connect_scopes({kMailScope});
  EXPECT_TRUE(source().asks_first("mail"));  // the approval allows a connected one at once
}

}  // namespace
}  // namespace qiv::connect
