/*
 * Checks how a post reads and writes as a JSON value, and how a page of rows becomes posts. The
 * table test parses each given text, reads it as a post and compares either the rewritten text or
 * the error message. The row test feeds posts_from_rows a mix of readable and unreadable values
 * through a small local row type.
 */
#include "qiv/core/records/post.hpp"

#include <gtest/gtest.h>

namespace qiv {
namespace {

Json post_parse(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Json());
}

std::string post_rewritten(const Post& p) {
  auto value = p.write_json();
  EXPECT_TRUE(value.has_value());
  // A failed write gives an empty string, which matches no expected post, so the caller's
  // comparison fails as well.
  return value ? print_json(*value) : std::string();
}

TEST(PostRecord, Forms) {
  struct Case {
    std::string_view given;
    std::string_view written;  // empty: refused with `error`
    std::string_view error;
  };
  // An absent after is written as null, while an absent work is dropped. A kind of result is
  // dropped even when it was given, because it is the default. An after of 0 stays 0 and is not
  // taken for absent. Five array elements reach at, the last required field; four are too few and
  // nine exceed the eight fields.
  const Case cases[] = {
      {R"({"from":"a","title":"t","text":"x","ok":true,"at":"2025-03-01T12:00:00Z"})",
       R"({"from":"a","title":"t","text":"x","ok":true,"at":"2025-03-01T12:00:00Z","after":null})", ""},
      {R"({"from":"a","title":"t","text":"x","ok":false,"at":"2025-03-01T12:00:00Z","after":3,"work":"w","kind":"message"})",
       R"({"from":"a","title":"t","text":"x","ok":false,"at":"2025-03-01T12:00:00Z","after":3,"work":"w","kind":"message"})",
       ""},
      {R"({"kind":"result","work":null,"after":null,"at":"2025-03-01T12:00:00Z","ok":true,"text":"x","title":"t","from":"a"})",
       R"({"from":"a","title":"t","text":"x","ok":true,"at":"2025-03-01T12:00:00Z","after":null})", ""},
      {R"({"from":"a","title":"t","text":"x","ok":true,"at":"2025-03-01T12:00:00Z","kind":{"message":null}})",
       R"({"from":"a","title":"t","text":"x","ok":true,"at":"2025-03-01T12:00:00Z","after":null,"kind":"message"})", ""},
      {R"(["a","t","x",true,"2025-03-01T12:00:00Z"])",
       R"({"from":"a","title":"t","text":"x","ok":true,"at":"2025-03-01T12:00:00Z","after":null})", ""},
      {R"(["a","t","x",true,"2025-03-01T12:00:00Z",0,"w","message"])",
       R"({"from":"a","title":"t","text":"x","ok":true,"at":"2025-03-01T12:00:00Z","after":0,"work":"w","kind":"message"})",
       ""},
      {R"({"from":"a","title":"t","text":"x","at":"2025-03-01T12:00:00Z"})", "", "missing field `ok`"},
      {R"({"from":"a","title":"t","text":"x","ok":true,"at":"2025-03-01T12:00:00Z","kind":"note"})", "",
       "unknown variant `note`, expected `result` or `message`"},
      {R"({"from":"a","title":"t","text":"x","ok":true,"at":"2025-03-01T12:00:00Z","after":-1})", "",
       "invalid value: integer `-1`, expected u32"},
      {R"({"from":"a","title":"t","text":"x","ok":true,"at":"2025-03-01T12:00:00Z","after":4294967296})", "",
       "invalid value: integer `4294967296`, expected u32"},
      {R"(["a","t","x",true])", "", "invalid length 4, expected struct Post with 8 elements"},
      {R"(["a","t","x",true,"2025-03-01T12:00:00Z",null,null,"result",1])", "",
       "invalid length 9, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    // from_json takes a value, not text, so the case is parsed first.
    auto p = Post::from_json(post_parse(c.given));
    if (c.written.empty()) {
      ASSERT_FALSE(p.has_value()) << c.given;
      EXPECT_EQ(p.error().message, c.error) << c.given;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.given << ": " << p.error().message;
    EXPECT_EQ(post_rewritten(*p), c.written) << c.given;
  }
}

TEST(PostRecord, RowsThatDoNotReadAreLeftOut) {
  struct Row {
    std::int64_t seq;
    Json value;
  };
  // Row 9 lacks the required ok and row 12 is a string, so only rows 4 and 17 read as posts.
  const std::vector<Row> rows = {
      {4, post_parse(R"({"from":"a","title":"one","text":"x","ok":true,"at":"2025-03-01T12:00:00Z"})")},
      {9, post_parse(R"({"from":"a","title":"no ok","text":"x","at":"2025-03-01T12:00:00Z"})")},
      {12, post_parse(R"("not a post")")},
      {17, post_parse(R"({"from":"b","title":"two","text":"y","ok":false,"at":"2025-03-01T12:00:00Z","kind":"message"})")},
  };
  const auto posts = posts_from_rows(rows);
  ASSERT_EQ(posts.size(), 2u);
  // Each post keeps its own row's seq, so the skipped rows leave a gap from 4 to 17.
  EXPECT_EQ(posts[0].seq, 4);
  EXPECT_EQ(posts[0].post.title, "one");
  EXPECT_EQ(posts[1].seq, 17);
  EXPECT_EQ(posts[1].post.kind, PostKind::message);
  // A page with no readable row gives an empty result, not an error.
  EXPECT_TRUE(posts_from_rows(std::vector<Row>{{1, post_parse("null")}}).empty());
}

}  // namespace
}  // namespace qiv
