// Removing a computer whose runtime is a second qiv-desktop ("lab"): the
// model key this computer sent there is forgotten there, the chat it held
// is forgotten here, and the link, the record and the secret go.
#include <gtest/gtest.h>

#include "qiv/connect/keys/key_calls.hpp"
#include "qiv/interact/interaction/held_chat.hpp"
#include "qiv/interact/interaction/keys_sent.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/notify/push_test_support.hpp"
#include "qiv/ui/places/computers/computers.hpp"
#include "qiv/ui/places/held/held_peer_test_support.hpp"

namespace qiv::ui {
namespace {

constexpr std::string_view kKey = "sk-proj-sent-there-0123456789abcdefghij";

class RemovalOnAPeer : public testing::TwoRuntimes {
 protected:
  RemovalOnAPeer() {
    // Installs a factory that opens the computers over the host's own store, links and event hub,
    // so computer_remove acts on the records and links this test checks directly. The secrets
    // table is shared with the fixture, which lets the test put the token in and later see it
    // gone.
    adjust = [this](interact::InteractionConfig&, HostOptions& options) {
      options.computers = [this](const std::shared_ptr<Host>& host) {
        ComputersOptions settings;
        settings.secrets = secrets;
        settings.reach_folder = dir / "reach";
        return Computers::open(std::move(settings), host->store_handle(), host->engine().links(),
                               host->event_hub_handle());
      };
    };
  }

  std::shared_ptr<testing::TableSecrets> secrets = std::make_shared<testing::TableSecrets>();
};

// A failed call adds a test failure and yields an empty array, so the final comparison with an
// empty list cannot hide a call that did not work.
Json saved_there(const testing::PeerRuntime& peer) {
  auto keys = peer.call("api_keys", Json::object());
  EXPECT_TRUE(keys) << keys.error();
  return keys ? keys->value("saved", Json::array()) : Json::array();
}

TEST_F(RemovalOnAPeer, TheKeySentThereIsForgottenThereAndEverythingHereGoes) {
  // A record with a url and no socket describes a computer reached by address, so no ssh is
  // involved; its token goes into the secrets table.
  const reach::ComputerRecord lab{.name = std::string(kPlace), .target = peer.url(), .socket = "", .linger = true,
                                  .token = "", .url = peer.url()};
  ASSERT_TRUE(store::store_record_put(host->store(), "computer", kPlace, "", lab.to_json()));
  secrets->items["computer:lab"] = peer.token();
  // A key the other runtime keeps without asking its provider.
  auto placed = peer.call("chat_key", Json{{"provider", "opencode-go"}, {"key", std::string(kKey)}});
  ASSERT_TRUE(placed) << placed.error();
  // Proves the key is there beforehand; otherwise the empty list after the removal would show
  // nothing.
  ASSERT_EQ(saved_there(peer), Json({"opencode-go"}));
  // Only the fingerprint is recorded here, not the key. Without this record the removal would find
  // no key to forget and would make no chat_key call.
  ASSERT_TRUE(interact::store_record_key_sent(host->store(), kPlace, "opencode-go", connect::key_fingerprint(kKey)));
  const HeldChat held = hold_chat();

  auto removed = host->call("computer_remove", Json{{"name", std::string(kPlace)}}, {}, {});
  ASSERT_TRUE(removed) << removed.error().full_text();
  EXPECT_EQ(*removed, Json::object());

  EXPECT_EQ(saved_there(peer), Json::array()) << "chat_key {forget} reached lab";
  EXPECT_FALSE(interact::store_get_held_chat(host->store(), held.session));
  EXPECT_EQ(host->engine().links()->status(kPlace), interact::kNoLink);
  EXPECT_EQ(secrets->items.count("computer:lab"), 0u);
  auto listed = host->call("computers", Json::object(), {}, {});
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["computers"], Json::array());
}

}  // namespace
}  // namespace qiv::ui
