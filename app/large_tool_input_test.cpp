// A turn whose tool call carries a large input, through the whole program in
// process on the scripted model: a message sent whose reply writes a file of
// that text, the write approved. The records of the call keep the input
// once, so the store grows by little more than the input, and every reader
// still finds the input whole: the call (listed and read alone), its
// evidence card (by the call, by its digest and listed), the turn's trace as
// its view reads it, and the project's file.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "app/writing_turns_test_support.hpp"
#include "qiv/core/canonical_json.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/research.hpp"
#include "qiv/ui/chat/turn_record_reader.hpp"

namespace qiv::app {
namespace {

using testing::WritingProgram;

constexpr std::uint64_t kKiB = 1u << 10;
constexpr std::uint64_t kMiB = 1u << 20;

// What each table's rows hold, for a failure's message.
std::string table_bytes(store::Store& store) {
  std::string out;
  (void)store.with_connection([&](store::Connection& conn) -> std::expected<void, store::StoreError> {
    for (const char* table : {"invocations", "evidence_cards", "turn_traces", "session_turns", "sessions",
                              "artifacts", "invocation_outputs", "events"}) {
      const std::string sql = std::string("SELECT COALESCE(SUM(length(CAST(json AS BLOB))), 0) FROM ") + table;
      auto st = QIV_TRY(conn.prepare(sql));
      if (QIV_TRY(st.step())) out += std::string(table) + " " + std::to_string(st.int64(0)) + "; ";
      st.reset();
    }
    auto st = QIV_TRY(conn.prepare("SELECT COALESCE(SUM(length(CAST(call_digest AS BLOB))), 0) FROM evidence_cards"));
    if (QIV_TRY(st.step())) out += "their call_digest column " + std::to_string(st.int64(0));
    st.reset();
    return {};
  });
  return out;
}

// The records of the program's `index`th turn and its call give `text`
// whole.
void expect_reads_whole(WritingProgram& program, const std::string& text, std::size_t index) {
  store::Store& store = program.store();
  const std::string& project = program.project();
  const Json input{{"path", "notes.txt"}, {"text", text}};
  auto calls = store::store_invocation_list(store, project);
  ASSERT_TRUE(calls) << calls.error().full_text();
  ASSERT_GT(calls->size(), index);
  const Invocation& call = (*calls)[index];
  EXPECT_EQ(call.action, "files.write");
  EXPECT_TRUE(call.input == input) << "the listed call's input changed";
  auto got = store::store_invocation_get(store, project, call.id);
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->input == input) << "the call read alone changed its input";

  const std::string digest = call_digest("files.write", input);
  auto card = store::store_evidence_card_get(store, project, call.id);
  ASSERT_TRUE(card && *card) << (card ? "no card" : card.error().full_text());
  EXPECT_TRUE((*card)->call_digest == digest) << "the card's digest is not the call's";
  auto found = store::store_evidence_card_by_digest(store, project, digest);
  ASSERT_TRUE(found && *found) << (found ? "no card found by the digest" : found.error().full_text());
  EXPECT_EQ((*found)->invocation, call.id);
  EXPECT_TRUE((*found)->call_digest == digest);
  auto listed = store::store_evidence_cards_list(store, project);
  ASSERT_TRUE(listed) << listed.error().full_text();
  ASSERT_GT(listed->size(), index);
  EXPECT_TRUE((*listed)[index].call_digest == digest);

  const std::string session = program.host().chats().current()->session_id();
  auto trace = ui::load_turn_record(store, session, static_cast<std::uint32_t>(index));
  ASSERT_TRUE(trace) << "the turn's trace does not read";
  int calls_seen = 0;
  for (const auto& timed : trace->events) {
    if (const auto* tool = std::get_if<runtime::event::ToolCall>(&timed.event)) {
      EXPECT_TRUE(tool->input == input) << "the trace's call lost its input";
      ++calls_seen;
    }
  }
  EXPECT_EQ(calls_seen, 1);

  std::ifstream in(program.folder() / "notes.txt", std::ios::binary);
  const std::string written{std::istreambuf_iterator<char>(in), {}};
  EXPECT_TRUE(written == text) << "the file holds " << written.size() << " bytes";
}

// The store grows by at most one and a half times the input beside what the
// same turn takes with an empty one, whatever the size from 64 KiB up, and
// by as little again when the same input comes in the next turn.
TEST(LargeToolInput, TheStoreGrowsByTheInputOnceAndEveryReadGivesItWhole) {
  struct Case {
    const char* name;
    std::uint64_t bytes;
  };
  // What a turn's own records take beside its tool's input, the first turn
  // of a home and the next: the empty case's growth (the first grows the
  // log to its working size), and a page or four to spare.
  constexpr std::uint64_t kSpare = 16 * 1024;
  std::uint64_t turn_allowance[2] = {0, 0};
  for (const Case& c : {Case{"empty", 0}, Case{"64 KiB", 64 * kKiB}, Case{"256 KiB less one byte", 256 * kKiB - 1},
                        Case{"256 KiB", 256 * kKiB}, Case{"1 MiB", kMiB}, Case{"6 MiB", 6 * kMiB}}) {
    SCOPED_TRACE(c.name);
    const std::string text = testing::notes_text(c.bytes);
    WritingProgram program(text, 2);
    auto opened = program.open();
    ASSERT_TRUE(opened) << opened.error();
    auto before = program.store_bytes();
    ASSERT_TRUE(before) << before.error();
    auto ran = program.turn();
    ASSERT_TRUE(ran) << ran.error();
    auto after_one = program.store_bytes();
    ASSERT_TRUE(after_one) << after_one.error();
    if (c.bytes == 0) turn_allowance[0] = *after_one - *before + kSpare;
    EXPECT_LE(*after_one - *before, c.bytes * 3 / 2 + turn_allowance[0])
        << "the store grew from " << *before << " to " << *after_one << " bytes: " << table_bytes(program.store());
    expect_reads_whole(program, text, 0);

    ran = program.turn();
    ASSERT_TRUE(ran) << ran.error();
    auto after_two = program.store_bytes();
    ASSERT_TRUE(after_two) << after_two.error();
    if (c.bytes == 0) turn_allowance[1] = *after_two - *after_one + kSpare;
    EXPECT_LE(*after_two - *after_one, c.bytes * 3 / 2 + turn_allowance[1])
        << "the same input again grew the store from " << *after_one << " to " << *after_two
        << " bytes: " << table_bytes(program.store());
    expect_reads_whole(program, text, 1);
  }
}

}  // namespace
}  // namespace qiv::app
