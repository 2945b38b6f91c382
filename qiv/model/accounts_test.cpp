/*
 * Pins down the JSON form of a saved account and the rule for account ids. Accounts are written
 * out and compared as exact text, read back from the written value, and read from hand-written
 * records, both sound and broken; the id check runs over a table of ids, each paired with a
 * provider. No test sets a model_accounts() double, so none leaves state behind for another.
 */
#include "qiv/model/accounts.hpp"

#include <gtest/gtest.h>

namespace qiv::model {
namespace {

TEST(ModelAccountForm, RoundTripsInItsKeyOrder) {
  // The revision is 2^64 - 4, more than a signed 64-bit integer can hold and not exact in a
  // double, so a detour through either would change the printed digits.
  const ModelAccount named{.id = "openai~1b4e28ba-2fa1-41d2-883f-0016d3cca427",
                           .provider = "openai",
                           .name = "Work",
                           .identity = "me@example.com",
                           .revision = 18446744073709551612ULL,
                           .state = AccountState::reconnecting,
                           .removed = true};
  // Sets just the required fields. "claude~x" holds no UUID, so this also shows that the JSON form
  // does not check the id.
  const ModelAccount bare{.id = "claude~x", .provider = "claude", .name = "Account 1"};
  EXPECT_EQ(print_json(model_accounts_json({named, bare})),
            R"([{"id":"openai~1b4e28ba-2fa1-41d2-883f-0016d3cca427","provider":"openai","name":"Work",)"
            R"("identity":"me@example.com","revision":18446744073709551612,"state":"reconnecting","removed":true},)"
            R"({"id":"claude~x","provider":"claude","name":"Account 1","identity":null,"revision":0,)"
            R"("state":"active","removed":false}])");
  EXPECT_EQ(print_json(model_accounts_json({})), "[]");
  for (const auto& account : {named, bare}) {
    EXPECT_EQ(rec::read<ModelAccount>(model_account_json(account)), account);
  }
}

TEST(ModelAccountForm, ReadsDefaultsAndRefusesBrokenRecords) {
  // Key order is free when reading, and the unknown key "extra" is passed over.
  const auto read = rec::read_text<ModelAccount>(R"({"provider":"codex","extra":1,"name":"n","id":"codex~a"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->revision, 0U);
  EXPECT_EQ(read->state, AccountState::active);
  EXPECT_FALSE(read->removed);
  EXPECT_EQ(read->identity, std::nullopt);
  // In turn: no name, no id, the id twice, an unknown state, a revision in quotes, and a number as
  // the name.
  for (const char* bad : {
           R"({"id":"a~b","provider":"a"})",
           R"({"provider":"a","name":"n"})",
           R"({"id":"a~b","id":"a~c","provider":"a","name":"n"})",
           R"({"id":"a~b","provider":"a","name":"n","state":"gone"})",
           R"({"id":"a~b","provider":"a","name":"n","revision":"1"})",
           R"({"id":"a~b","provider":"a","name":7})",
       }) {
    EXPECT_FALSE(rec::read_text<ModelAccount>(bad)) << bad;
  }
}

TEST(AccountIdCheck, TakesTheProviderAndAnyStandardUuidForm) {
  // The refused ids are, in turn: one hex digit short, underscores for hyphens, no UUID, another
  // provider's id, a capital in the provider, an empty provider, and no "~".
  const struct {
    const char* id;
    const char* provider;
    bool ok;
  } cases[] = {
      {"claude~1b4e28ba-2fa1-11d2-883f-0016d3cca427", "claude", true},
      {"claude~1B4E28BA2FA111D2883F0016D3CCA427", "claude", true},
      {"claude~{1b4e28ba-2fa1-11d2-883f-0016d3cca427}", "claude", true},
      {"claude~urn:uuid:1b4e28ba-2fa1-11d2-883f-0016d3cca427", "claude", true},
      {"my_end-point2~1b4e28ba-2fa1-11d2-883f-0016d3cca427", "my_end-point2", true},
      {"claude~1b4e28ba-2fa1-11d2-883f-0016d3cca42", "claude", false},
      {"claude~1b4e28ba_2fa1_11d2_883f_0016d3cca427", "claude", false},
      {"claude~not-a-uuid", "claude", false},
      {"codex~1b4e28ba-2fa1-11d2-883f-0016d3cca427", "claude", false},
      {"Claude~1b4e28ba-2fa1-11d2-883f-0016d3cca427", "Claude", false},
      {"~1b4e28ba-2fa1-11d2-883f-0016d3cca427", "", false},
      {"claude1b4e28ba-2fa1-11d2-883f-0016d3cca427", "claude", false},
  };
  for (const auto& c : cases) {
    const auto checked = account_id_check(c.id, c.provider);
    EXPECT_EQ(checked.has_value(), c.ok) << c.id;
    if (!checked) {
      EXPECT_EQ(checked.error(), "Invalid account identity.");
    }
  }
}

}  // namespace
}  // namespace qiv::model
