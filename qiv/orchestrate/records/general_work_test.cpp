// General slots, owners and work results.
#include "qiv/orchestrate/records/general_work.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/record_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;
using testing::read_error;

// Reads a value and writes it back. A failed read comes back as text, so the comparison in the
// test shows the message and the empty result is never dereferenced.
template <typename T>
std::string rewritten(std::string_view text) {
  auto read = T::from_value(json(text));
  if (!read) return "error: " + read.error().message;
  return print_json(read->write_json());
}

TEST(GeneralSlotForm, WritesEveryKeyWithNullForNone) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The output follows the order of the field table, whatever the order of the input, and the
  // unknown "extra" is dropped. 4294967295 is the largest u32, and a pid_start of 0 must stay 0
  // and not turn into null. Arrays are read by position but written back as objects.
  const Case cases[] = {
      {R"({"receipt":"wr-1"})", R"({"receipt":"wr-1","owner":null})"},
      {R"({"owner":null,"receipt":"wr-1","extra":1})", R"({"receipt":"wr-1","owner":null})"},
      {R"({"receipt":"wr-1","owner":{"pid":7,"token":"k"}})",
       R"({"receipt":"wr-1","owner":{"token":"k","pid":7,"pid_start":null}})"},
      {R"({"receipt":"wr-1","owner":{"token":"k","pid":4294967295,"pid_start":0}})",
       R"({"receipt":"wr-1","owner":{"token":"k","pid":4294967295,"pid_start":0}})"},
      {R"(["wr-1",null])", R"({"receipt":"wr-1","owner":null})"},
      {R"(["wr-1",["k",7,null]])", R"({"receipt":"wr-1","owner":{"token":"k","pid":7,"pid_start":null}})"},
  };
  // The input is printed on failure, as that is what tells the rows apart.
  for (const auto& c : cases) EXPECT_EQ(rewritten<GeneralSlot>(c.in), c.out) << c.in;
}

TEST(GeneralSlotForm, Refusals) {
  struct Case {
    const char* in;
    const char* error;
  };
  // The pid rows sit just outside u32 on both sides, and 12.0 is refused although it is a whole
  // number. Arrays that are too short name the struct and its size, while one that is too long
  // gets a different message. An array needs its null owner or pid_start written out, though an
  // object may leave the key away.
  const Case cases[] = {
      {R"({"owner":null})", "missing field `receipt`"},
      {R"({"receipt":"r","owner":{"pid":7}})", "missing field `token`"},
      {R"({"receipt":"r","owner":{"token":"k"}})", "missing field `pid`"},
      {R"({"receipt":"r","owner":{"token":"k","pid":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"receipt":"r","owner":{"token":"k","pid":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"receipt":"r","owner":{"token":"k","pid":12.0}})", "invalid type: floating point `12.0`, expected u32"},
      {R"({"receipt":"r","owner":{"token":"k","pid":1,"pid_start":"12"}})",
       R"(invalid type: string "12", expected u64)"},
      {R"(["r"])", "invalid length 1, expected struct GeneralSlot with 2 elements"},
      {R"(["r",null,null])", "invalid length 3, expected fewer elements in array"},
      {R"(["r",["k",7]])", "invalid length 2, expected struct GeneralOwner with 3 elements"},
  };
  // The whole message is compared, so a change of wording fails here as well.
  for (const auto& c : cases) EXPECT_EQ(read_error<GeneralSlot>(json(c.in)), c.error) << c.in;
}

// The largest turn shows that the index is printed as unsigned; as a signed number it would read
// "c1/-1".
TEST(GeneralSlotKeys, ConversationTurnAndWork) {
  EXPECT_EQ(general_slot_key("c1", 4), "c1/4");
  EXPECT_EQ(general_slot_key("c1", 4294967295u), "c1/4294967295");
  EXPECT_EQ(general_turn_work_key("c1", 4), "session:c1/4");
}

TEST(GeneralWorkResultForm, WritesAllEightKeys) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The second row gives the keys in reverse and those of its output out of order too, so both
  // levels must be put back in table order. Its at_ms of 0 has to survive as a number, while the
  // first row's missing at_ms becomes null.
  const Case cases[] = {
      {R"({"receipt":"r","conversation":"c","turn":0,"state":"completed","outputs":[]})",
       R"({"receipt":"r","conversation":"c","turn":0,"state":"completed","answer":null,"error":null,"outputs":[],"at_ms":null})"},
      {R"({"at_ms":0,"outputs":[{"kind":"text","name":"n","id":"a1"}],"error":"e","answer":"x","state":"failed",)"
       R"("turn":4294967295,"conversation":"c","receipt":"r","note":1})",
       R"({"receipt":"r","conversation":"c","turn":4294967295,"state":"failed","answer":"x","error":"e",)"
       R"("outputs":[{"id":"a1","name":"n","kind":"text"}],"at_ms":0})"},
      {R"(["r","c",1,"cancelled",null,null,[],null])",
       R"({"receipt":"r","conversation":"c","turn":1,"state":"cancelled","answer":null,"error":null,"outputs":[],"at_ms":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewritten<GeneralWorkResult>(c.in), c.out) << c.in;
}

TEST(GeneralWorkResultForm, Refusals) {
  struct Case {
    const char* in;
    const char* error;
  };
  // A missing list and a null list are refused with different messages, and state names must match
  // in case. Where both turn and state are bad, the turn is reported, as it comes first. With
  // receipt, conversation and turn all missing, the receipt is named. The array of seven fails for
  // want of at_ms, which an object may omit.
  const Case cases[] = {
      {R"({"receipt":"r","conversation":"c","turn":0,"state":"completed"})", "missing field `outputs`"},
      {R"({"receipt":"r","conversation":"c","turn":0,"state":"completed","outputs":null})",
       "invalid type: null, expected a sequence"},
      {R"({"receipt":"r","conversation":"c","turn":0,"state":"Completed","outputs":[]})",
       "unknown variant `Completed`, expected one of `pending`, `starting`, `running`, `completed`, `failed`, "
       "`cancelled`, `interrupted`, `deleted`"},
      {R"({"receipt":"r","conversation":"c","turn":-1,"state":"done","outputs":[]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"receipt":"r","conversation":"c","turn":1,"state":"failed","outputs":[{"id":"a","name":"n"}]})",
       "missing field `kind`"},
      {R"({"state":"failed","outputs":[]})", "missing field `receipt`"},
      {R"(["r","c",1,"cancelled",null,null,[]])", "invalid length 7, expected struct GeneralWorkResult with 8 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<GeneralWorkResult>(json(c.in)), c.error) << c.in;
}

}  // namespace
}  // namespace qiv::orchestrate
