/*
 * Writes one turn bare and then with its optional members filled, checking the exact text first
 * and the order of all fifteen keys second.
 */
#include "qiv/ui/chat/transcript_turn.hpp"

#include <gtest/gtest.h>

namespace qiv::ui {
namespace {

TEST(TranscriptTurnView, APlainTurnHasTenKeysAndTheOptionalOnesComeInTheirPlaces) {
  TranscriptTurn turn;
  turn.index = 3;
  turn.input = "hi";
  turn.answer = "hello";
  // A whole number of seconds, 1,700,000,000 after the epoch, so the written time has no fraction.
  turn.at = Timestamp::from_unix_nanos(1'700'000'000'000'000'000);
  turn.elapsed_ms = 1'250;
  auto plain = rec::try_write_text(turn);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(*plain,
            R"({"index":3,"input":"hi","answer":"hello","steered":[],"cancelled":false,)"
            R"("at":"2023-11-14T22:13:20Z","footer":[],"activity":[],"has_trace":false,"elapsed_ms":1250})");

  turn.images = {"a.png"};
  turn.unfinished = "budget";
  turn.interrupted = true;
  turn.resume = true;
  // A default post is enough, because the list only has to be non-empty for its key to be written
  // and only the key names are compared.
  turn.posts.emplace_back();
  auto full = rec::try_write_value(turn);
  ASSERT_TRUE(full) << full.error().message;
  std::vector<std::string> keys;
  for (const auto& [key, value] : full->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"index", "input", "answer", "steered", "images", "cancelled", "unfinished",
                                            "interrupted", "resume", "at", "footer", "activity", "has_trace",
                                            "elapsed_ms", "posts"}));
}

}  // namespace
}  // namespace qiv::ui
