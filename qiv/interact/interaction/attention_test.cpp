/*
 * Pins the written form of attention items, down to key order, and the rules for reading them
 * back. Written text is compared whole, since the order of keys is part of the form, and a full
 * item must survive a write and a read unchanged.
 */
#include "qiv/interact/interaction/attention.hpp"

#include <gtest/gtest.h>

namespace qiv::interact {
namespace {

TEST(AttentionItem, KeyOrderAndOmittedKeys) {
  Item item;
  item.id = "q-1";
  item.project = "p";
  item.title = "Allow?";
  item.place = "home";
  item.line = "files.write a.md";
  item.at_ms = 17;
  // The kind was never set, yet it is written as "question": only the optional keys are left out
  // when empty.
  EXPECT_EQ(print_json(rec::write_value(item)),
            R"({"id":"q-1","kind":"question","project":"p","title":"Allow?","place":"home",)"
            R"("line":"files.write a.md","at_ms":17})");
  // Set out of order on purpose of the check: the output follows the field table, not the order of
  // assignment.
  item.runtime = "Laptop";
  item.chat = "c";
  item.task = "t";
  item.agent = "Ada";
  item.kind = Kind::finished;
  item.choices = {{"Allow once", runtime::ApprovalDecision::allow_once, std::nullopt},
                  {"Deny", runtime::ApprovalDecision::deny, "it stays unrun"}};
  EXPECT_EQ(print_json(rec::write_value(item)),
            R"({"runtime":"Laptop","id":"q-1","kind":"finished","project":"p","chat":"c","task":"t",)"
            R"("agent":"Ada","title":"Allow?","place":"home","line":"files.write a.md","at_ms":17,)"
            R"("choices":[{"label":"Allow once","decision":"allow_once"},)"
            R"({"label":"Deny","decision":"deny","hint":"it stays unrun"}]})");
  EXPECT_EQ(rec::read<Item>(rec::write_value(item)), item);
}

TEST(AttentionItem, Reading) {
  // The extra key must be skipped, not refused.
  const Json base = {{"id", "i"},       {"kind", "failed"}, {"project", "p"}, {"title", "t"},
                     {"place", "here"}, {"line", "l"},      {"at_ms", 5},     {"extra", {1, 2}}};
  auto item = rec::read<Item>(base);
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(item->kind, Kind::failed);
  EXPECT_FALSE(item->runtime);
  EXPECT_TRUE(item->choices.empty());

  // Removes one required key at a time, so each error message has to name exactly the missing key.
  for (const char* key : {"id", "kind", "project", "title", "place", "line", "at_ms"}) {
    Json without = base;
    without.erase(key);
    auto read = rec::read<Item>(without);
    ASSERT_FALSE(read) << key;
    EXPECT_EQ(read.error().message, std::string("missing field `") + key + "`");
  }
  Json bad_kind = base;
  bad_kind["kind"] = "later";
  EXPECT_FALSE(rec::read<Item>(bad_kind));
  // The time is unsigned, so -1 has to be refused rather than wrapped to a huge value.
  Json negative = base;
  negative["at_ms"] = -1;
  EXPECT_FALSE(rec::read<Item>(negative));
}

}  // namespace
}  // namespace qiv::interact
