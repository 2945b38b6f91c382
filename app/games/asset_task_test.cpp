#include "app/games/asset_task.hpp"

#include <gtest/gtest.h>

namespace qiv::app {
namespace {

TEST(AssetTaskRecord, WritesItsThreeKeysInOrderWithTheTaskNullUntilNamed) {
  const struct {
    AssetTaskRecord record;
    const char* text;
  } cases[] = {
      {{AssetOperation::preview, Json::object(), std::nullopt}, R"({"operation":"preview","payload":{},"task":null})"},
      {{AssetOperation::animate, parse_json(R"({"b":1,"a":[true,null]})").value(), "t\"1\n\x1f"},
       R"({"operation":"animate","payload":{"b":1,"a":[true,null]},"task":"t\"1\n\u001f"})"},
      {{AssetOperation::rig, Json("é"), "019a"}, R"({"operation":"rig","payload":"é","task":"019a"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rec::write_text(c.record), c.text);
    auto read = rec::read_text<AssetTaskRecord>(c.text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(rec::write_text(*read), c.text);
  }
}

TEST(AssetTaskRecord, ReadsOnlyTheNamedOperations) {
  for (const char* bad : {R"({"operation":3,"payload":{},"task":null})", R"({"operation":"Rig","payload":{},"task":null})",
                          R"({"payload":{},"task":null})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(rec::read_text<AssetTaskRecord>(bad));
  }
}

}  // namespace
}  // namespace qiv::app
