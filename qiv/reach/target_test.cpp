#include "qiv/reach/target.hpp"

#include <gtest/gtest.h>

#include "qiv/store/records.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/json_text.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::reach {
namespace {

TEST(SshTargetTest, ParseGivesTheTargetOrTheFirstProblemInCheckOrder) {
  struct Case {
    std::string text;
    std::string host;
    std::optional<std::string> user;
    std::string refusal;
  };
  const Case cases[] = {
      {"  me@box  ", "box", "me", ""},
      {"my_host.example-2", "my_host.example-2", std::nullopt, ""},
      {"me@box\t", "", std::nullopt, "`\t` cannot be in a computer's name"},
      {"", "", std::nullopt, "Type a computer: host or user@host"},
      {"    ", "", std::nullopt, "Type a computer: host or user@host"},
      {"@box", "", std::nullopt, "Type a computer: host or user@host"},
      {"me@", "", std::nullopt, "Type a computer: host or user@host"},
      {"a@b@c", "", std::nullopt, "A computer's name has one @ at most"},
      // Characters are checked before the at signs.
      {"a b@c@d", "", std::nullopt, "` ` cannot be in a computer's name"},
      {"-oProxyCommand", "", std::nullopt, "A computer's name cannot start with -"},
      {"me@-box", "", std::nullopt, "A computer's name cannot start with -"},
      {"-me@box", "", std::nullopt, "A computer's name cannot start with -"},
      // The user is checked before the host.
      {"@-box", "", std::nullopt, "Type a computer: host or user@host"},
      {"bäd", "", std::nullopt, "`ä` cannot be in a computer's name"},
  };
  for (const auto& c : cases) {
    const auto parsed = SshTarget::parse(c.text);
    if (c.refusal.empty()) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(parsed->host, c.host);
      EXPECT_EQ(parsed->user, c.user);
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.refusal) << c.text;
    }
  }
  EXPECT_EQ(SshTarget::parse(" me@box ")->display(), "me@box");
  EXPECT_EQ(SshTarget::parse("box")->display(), "box");
}

TEST(ShellQuoteTest, EveryWordIsSingleQuoted) {
  EXPECT_EQ(shell_join({"sudo", "it's"}), R"('sudo' 'it'\''s')");
  EXPECT_EQ(shell_join({}), "");
  EXPECT_EQ(shell_join({"", "a b", "$HOME"}), "'' 'a b' '$HOME'");
  EXPECT_EQ(shell_quote("''"), R"(''\'''\''')");
}

TEST(ComputerRecordTest, ReadsTheStoredFormsAndRefusesWrongOnes) {
  const auto full = ComputerRecord{.name = "box", .target = "me@box", .socket = "/h/s", .linger = true,
                                   .token = "qiv-1", .url = std::nullopt};
  EXPECT_EQ(print_json(full.to_json()),
            R"({"name":"box","target":"me@box","socket":"/h/s","linger":true,"token":"qiv-1","url":null})");
  struct Case {
    std::string json;
    std::optional<ComputerRecord> read;
  };
  const Case cases[] = {
      {R"({"name":"box"})", ComputerRecord{.name = "box"}},
      {R"({"name":"box","extra":[1],"url":"https://b"})", ComputerRecord{.name = "box", .url = "https://b"}},
      {R"({"name":"box","linger":"yes"})", std::nullopt},
      {R"({"name":"box","name":"two"})", std::nullopt},
      {R"({"name":3})", std::nullopt},
      {R"(["box","me@box","/h/s",true,"qiv-1",null])", full},
      {R"(["box","me@box"])", ComputerRecord{.name = "box", .target = "me@box"}},
      {R"(["box","me@box","/h/s",true,"qiv-1",null,7])", std::nullopt},
      {R"("box")", std::nullopt},
  };
  for (const auto& c : cases) {
    // Repeated keys kept as written, for the reader to see them.
    JsonParseOptions as_written;
    as_written.keep_duplicate_keys = true;
    const auto value = parse_json(c.json, as_written);
    ASSERT_TRUE(value) << c.json;
    const auto read = ComputerRecord::from_value(*value);
    if (c.read) {
      ASSERT_TRUE(read) << c.json << ": " << read.error();
      EXPECT_EQ(*read, *c.read) << c.json;
    } else {
      EXPECT_FALSE(read) << c.json;
    }
  }
}

TEST(ComputerRecordTest, TheListKeepsTheStoreOrderAndLeavesUnreadableRowsOut) {
  qiv::testing::TempDir dir;
  auto store = store::store_open(dir / "root");
  ASSERT_TRUE(store);
  const auto put = [&](std::string_view name, const Json& value) {
    ASSERT_TRUE(store::store_record_put(**store, "computer", name, "", value));
  };
  put("a", ComputerRecord{.name = "a"}.to_json());
  put("bad", qiv::testing::json_text(R"({"name":"bad","linger":"yes"})"));
  put("b", ComputerRecord{.name = "b"}.to_json());
  put("a", ComputerRecord{.name = "a", .target = "me@a"}.to_json());
  const auto listed = reach_load_computers(**store);
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0].name, "b");
  EXPECT_EQ(listed[1].name, "a");
  EXPECT_EQ(listed[1].target, "me@a");
}

}  // namespace
}  // namespace qiv::reach
