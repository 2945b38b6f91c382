/*
 * Pins the stored and received forms of the push records, their digests and the credential calls.
 * Most tests feed literal JSON through the record reader and check what is taken, what is refused
 * and, for deliveries, the exact text written back. Others use a temporary store or an in-memory
 * secret table. The last one needs a real keyring and skips itself without one.
 */
#include "qiv/ui/notify/push_records.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "qiv/connect/secrets/keychain.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/notify/push_test_support.hpp"

namespace qiv::ui {
namespace {

// A mistyped literal makes value() throw, so it cannot pass for a refusal by the record reader.
Json parsed(std::string_view text) { return parse_json(text).value(); }

constexpr std::string_view kBody =
    R"({"requestId":"r","attentionId":"a","collapseId":"c","expiry":10,"kind":"completed"})";

// `chat_member` is pasted in as it stands and must bring its own trailing comma, or be empty.
// `attempts` is pasted without quotes, so a test can pass numbers the field cannot hold.
std::string delivery_text(std::string_view chat_member, std::string_view attempts = "1") {
  return std::string(R"({"registration":"g","owner":"o","notice_id":"n",)") + std::string(chat_member) +
         R"("body":)" + std::string(kBody) + R"(,"state":"retry","attempts":)" + std::string(attempts) +
         R"(,"next_attempt":0})";
}

TEST(PushRecords, DeliveryWithoutChatReadsAsNoneAndIsWrittenAsNull) {
  for (const std::string_view member : {std::string_view(""), std::string_view(R"("chat_id":null,)")}) {
    auto read = rec::read<Delivery>(parsed(delivery_text(member)));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->chat_id, std::nullopt);
    // A missing key and a null both come back as null. The texts can be compared directly because
    // the literal has its keys in the order of the form.
    EXPECT_EQ(rec::write_text(*read), delivery_text(R"("chat_id":null,)"));
  }
  auto with_chat = rec::read<Delivery>(parsed(delivery_text(R"("chat_id":"s1",)")));
  ASSERT_TRUE(with_chat);
  EXPECT_EQ(with_chat->chat_id, "s1");
}

TEST(PushRecords, NumbersOutOfTheirRangeAreRefused) {
  for (const std::string_view attempts : {"256", "-1", "1.5"}) {
    EXPECT_FALSE(rec::read<Delivery>(parsed(delivery_text("", attempts)))) << attempts;
  }
  // 255 is the largest value a u8 holds; 256 above is the first one refused.
  EXPECT_TRUE(rec::read<Delivery>(parsed(delivery_text("", "255"))));
  const std::string registration =
      R"({"id":"i","owner":"o","route":"r","expires_at":"2030-01-01T00:00:00Z","expires":EXP,"added_ms":ADD})";
  auto with = [&](std::string_view expires, std::string_view added) {
    std::string text = registration;
    // The search is case-sensitive, so EXP is found at the placeholder and not in "expires_at" or
    // "expires".
    text.replace(text.find("EXP"), 3, expires);
    text.replace(text.find("ADD"), 3, added);
    return rec::read<Registration>(parsed(text));
  };
  EXPECT_TRUE(with("5", "1"));
  EXPECT_FALSE(with("-5", "1"));
  // 1.0 is a whole number but written as a fraction, and that is enough to refuse it.
  EXPECT_FALSE(with("5", "1.0"));
}

TEST(PushRecords, ExtraKeysAreSkippedAndMissingOnesRefused) {
  auto device = rec::read<Device>(
      parsed(R"({"x":[1],"endpoint":"e","p256dh":"k","auth":"a","name":"n","added_ms":3,"by":"b","origin":""})"));
  ASSERT_TRUE(device) << device.error().message;
  EXPECT_EQ(device->added_ms, 3U);
  auto no_auth =
      rec::read<Device>(parsed(R"({"endpoint":"e","p256dh":"k","name":"n","added_ms":3,"by":"b","origin":""})"));
  ASSERT_FALSE(no_auth);
  // The message has to name the missing key, not just report a failure.
  EXPECT_NE(no_auth.error().message.find("auth"), std::string::npos) << no_auth.error().message;
  EXPECT_FALSE(rec::read<Completion>(parsed(R"({"id":"i","chat":"c","at_ms":1})")));
  // Valid JSON, but a string instead of an object.
  EXPECT_FALSE(rec::read<Device>(parsed(R"("endpoint")")));
}

TEST(PushRecords, DigestsAndDeviceIds) {
  // The first 32 of the 64 hex digits of the SHA-256 of "abc".
  EXPECT_EQ(push_device_id("abc"), "ba7816bf8f01cfea414140de5dae2223");
  // Worked out apart from this code: SHA-256 over (u64 BE length, bytes) of each part.
  EXPECT_EQ(push_digest({"delivery", "reg", "owner", "n1"}),
            "e5c563767f798794def7cc4e0703850b6712ebbc4f537c336538cb9e9d6dcf7a");
  // Without parts nothing is hashed, not even a length, so this is the SHA-256 of empty input.
  EXPECT_EQ(push_digest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The length prefix keeps the parts apart.
  EXPECT_NE(push_digest({"ab", "c"}), push_digest({"a", "bc"}));
  // Starts with a character in place to show that digits are appended. A limit of 2 takes two of
  // the three bytes; a limit of 10 is cut to the three there are.
  std::string out = "x";
  const std::uint8_t bytes[] = {0x00, 0xAB, 0x0F};
  hex_push_bytes(bytes, 2, out);
  EXPECT_EQ(out, "x00ab");
  hex_push_bytes(bytes, 10, out);
  EXPECT_EQ(out, "x00ab00ab0f");
}

TEST(PushRecords, ReceiptTakesOnlyWhiteSpaceAfterTheObject) {
  // The line break and tab stand in an ordinary literal, since a raw one would pass on the
  // backslashes themselves.
  EXPECT_TRUE(receipt_from_slice(R"({"receiptId":"x","state":"accepted"} )"
                                 "\n\t"));
  EXPECT_FALSE(receipt_from_slice(R"({"receiptId":"x","state":"accepted"}x)"));
  EXPECT_FALSE(receipt_from_slice(R"({"receiptId":"x"})"));
}

TEST(PushRecords, DamagedDeviceRowsAreNotListed) {
  qiv::testing::TempDir dir;
  auto store = store::store_open(dir.path() / "store").value();
  const auto device = [](std::string endpoint, std::uint64_t added) {
    return rec::write_value(Device{std::move(endpoint), "k", "a", "n", added, "local", ""});
  };
  ASSERT_TRUE(store::store_record_put(*store, kDeviceKind, "1", "", device("https://one", 1)));
  // Readable JSON that lacks the other required keys, placed between two good rows to show that it
  // is left out without stopping the list.
  ASSERT_TRUE(store::store_record_put(*store, kDeviceKind, "2", "", parsed(R"({"endpoint":"https://two"})")));
  ASSERT_TRUE(store::store_record_put(*store, kDeviceKind, "3", "", device("https://three", 3)));
  const auto devices = devices_from_values(store::store_record_list(*store, kDeviceKind).value());
  ASSERT_EQ(devices.size(), 2U);
  EXPECT_EQ(print_json(device_views(devices)),
            R"([{"name":"n","added_ms":1,"id":")" + push_device_id("https://one") +
                R"("},{"name":"n","added_ms":3,"id":")" + push_device_id("https://three") + R"("}])");
}

TEST(PushCapability, FourFixedMessagesDropTheStoresOwnText) {
  testing::TableSecrets refusing;
  refusing.refuse = true;
  EXPECT_EQ(capability_save(&refusing, "r", "c").error(), "could not save notification capability");
  EXPECT_EQ(capability_remove(&refusing, "r").error(), "could not remove notification capability");
  EXPECT_EQ(capability_read(&refusing, "r").error(), "could not read notification capability");
  // With no store at all the three calls share one message, unlike the separate ones for a store
  // that refuses.
  for (const auto& error : {capability_save(nullptr, "r", "c").error(), capability_remove(nullptr, "r").error(),
                            capability_read(nullptr, "r").error()}) {
    EXPECT_EQ(error, "notification secret storage unavailable");
  }
  testing::TableSecrets table;
  ASSERT_TRUE(capability_save(&table, "r1", "cap"));
  EXPECT_EQ(table.items.at("native-push/r1/send"), "cap");
  EXPECT_EQ(capability_read(&table, "r1").value(), "cap");
  // An item never saved is an empty value, not an error.
  EXPECT_EQ(capability_read(&table, "r2").value(), std::nullopt);
  ASSERT_TRUE(capability_remove(&table, "r1"));
  // Removing an item that is already gone counts as success, so a removal can be repeated.
  EXPECT_TRUE(capability_remove(&table, "r1"));
}

// Run by the ctest entry ui_push_keyring inside scripts/keyring-session.
TEST(PushCapabilityKeyring, KeptInTheCredentialStoreUnderItsItemName) {
  if (::getenv("QIV_TEST_KEYRING") == nullptr) GTEST_SKIP() << "runs in its own keyring session (ctest ui_push_keyring)";
  connect::KeychainSecrets secrets;
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_TRUE(capability_save(&secrets, id, "cap-one"));
  // Looks the item up with a separate program, so the service and account names are checked too;
  // reading back through KeychainSecrets alone would not notice a changed name.
  const auto run = qiv::testing::run_program(
      "/usr/bin/secret-tool", {"lookup", "service", "qiv", "account", "native-push/" + id + "/send"});
  EXPECT_EQ(run.out, "cap-one");
  EXPECT_EQ(capability_read(&secrets, id).value(), "cap-one");
  ASSERT_TRUE(capability_remove(&secrets, id));
  EXPECT_EQ(capability_read(&secrets, id).value(), std::nullopt);
  EXPECT_TRUE(capability_remove(&secrets, id));
}

}  // namespace
}  // namespace qiv::ui
