/*
 * Pins down, against exact expected values, which JSON search results survive as hits and how
 * pictures are printed as base64 image blocks.
 */
#include "qiv/model/cli/web_pictures.hpp"

#include <gtest/gtest.h>

namespace qiv::model::cli {
namespace {

TEST(WebHits, KeepsUsableHitsUpToTheLimit) {
  const auto results = parse_json(R"([
    {"title":"ftp","url":"ftp://x"},
    {"title":"a","url":"https://a","snippet":"sa"},
    ["b","http://b"],
    {"title":"caps","url":"HTTPS://c"},
    ["c","https://c","sc"],
    ["d","https://d","sd","extra"]])");
  ASSERT_TRUE(results);
  // The limit counts kept hits, not entries read: the ftp entry is skipped, so 2 still reaches b.
  EXPECT_EQ(web_hits_read(*results, 2), (std::vector<WebHit>{{"a", "https://a", "sa"}, {"b", "http://b", ""}}));
  // The ftp entry, the upper-case scheme and the four-element array drop out, leaving a, b and c.
  EXPECT_EQ(web_hits_read(*results, 10).size(), 3u);
  EXPECT_TRUE(web_hits_read(Json::object({{"title", "a"}}), 5).empty());
  EXPECT_TRUE(web_hits_read(Json(), 5).empty());
  EXPECT_TRUE(web_hits_read(*parse_json(R"([{"title":"a","url":"https://a","snippet":5}])"), 5).empty());
}

TEST(PictureBlocks, WritesBase64ImageBlocks) {
  const auto one = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xFF});
  // A null byte pointer must still give a block, with empty data.
  const auto blocks = picture_blocks({{"image/png", nullptr}, {"image/jpeg", one}});
  EXPECT_EQ(print_json(blocks),
            R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":""}},)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/w=="}}])");
}

}  // namespace
}  // namespace qiv::model::cli
