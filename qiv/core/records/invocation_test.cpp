/*
 * Pins the JSON forms of invocations, external effects and risk tiers to exact strings. Most tests
 * walk a table: a given text is read, then either its rewritten form or its error message is
 * compared. Rewriting is how a read is checked, since a field read wrongly comes out as different
 * text. The helpers use non-fatal expectations, so a failure inside one is recorded while the
 * calling test goes on.
 */
#include "qiv/core/records/invocation.hpp"

#include <gtest/gtest.h>

namespace qiv {
namespace {

constexpr std::string_view kInvocationAt = "2025-03-01T12:00:00Z";

// A text that does not parse is recorded as a failure and gives a default Json, so the caller
// never reads through an empty result.
Json invocation_parse(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Json());
}

// write_json appends to its sink, so text starts empty here to hold this one record and nothing
// before it.
std::string written(const Invocation& inv) {
  std::string text;
  EXPECT_TRUE(inv.write_json(text).has_value());
  return text;
}

// Keeps the order in which the object yields its keys, so comparing the result checks key order as
// well as presence.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Every field present, with texts that need escaping and an input whose keys
// are not in alphabetical order.
constexpr std::string_view kFull =
    R"({"id":"i-1","action":"files.write","descriptor":"d1","risk":"mutate",)"
    R"("input":{"path":"a\"b\\c\n","z":1,"a":[1.5,-2,{"y":null,"x":true}],"u":"é\u0001"},)"
    R"("command":["sh","-c","echo hi"],"status":"ok","output":{"written":12},"produced":["art1"],)"
    R"("consumed":["art0"],"error":null,"effect":{"id":"e1","state":"confirmed","retry_allowed":false,)"
    R"("user_message":"sent"},"created_at":"2025-03-01T12:00:00Z","finished_at":"2025-03-01T12:00:01.5Z",)"
    R"("pid":4242,"pid_start":99,"work":"w/1","narration":"writing"})";

TEST(InvocationRecord, WriterReproducesItsOwnText) {
  auto inv = Invocation::read_json(kFull);
  ASSERT_TRUE(inv.has_value()) << inv.error().message;
  const std::string once = written(*inv);
  EXPECT_EQ(once, kFull);
  auto again = Invocation::read_json(once);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(written(*again), once);
  // Printing the value form must give the same text, which ties to_json_value to write_json in
  // keys, order and omissions.
  auto value = inv->to_json_value();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(print_json(*value), once);
}

TEST(InvocationRecord, NewInvocationsByTier) {
  struct Case {
    RiskTier risk;
    std::string_view status;
  };
  const Case cases[] = {{RiskTier::read, "running"}, {RiskTier::observe, "running"},
                        {RiskTier::mutate, "pending_approval"}};
  for (const auto& c : cases) {
    // The action name is the same for the three tiers, so only the risk can account for the
    // different statuses.
    const auto inv = Invocation::make("files.read", c.risk, Json::object());
    // A UUID in text form is 32 hex digits and 4 hyphens, 36 characters.
    EXPECT_EQ(inv.id.size(), 36u);
    const Json value = invocation_parse(written(inv));
    // Twelve of the eighteen fields appear. The six omit_none fields (descriptor, effect, pid,
    // pid_start, work, narration) are absent and drop out, while command, error and finished_at
    // stay as null.
    EXPECT_EQ(keys_of(value), (std::vector<std::string>{"id", "action", "risk", "input", "command", "status", "output",
                                                        "produced", "consumed", "error", "created_at", "finished_at"}));
    EXPECT_EQ(value["status"], c.status);
    EXPECT_TRUE(value["command"].is_null());
    EXPECT_TRUE(value["output"].is_null());
    EXPECT_EQ(value["produced"], Json::array());
    EXPECT_EQ(value["consumed"], Json::array());
    EXPECT_TRUE(value["error"].is_null());
    EXPECT_TRUE(value["finished_at"].is_null());
  }
}

// Sets pid without pid_start and leaves finished_at empty, so the expected text shows both
// treatments of absent fields at once. The effect stands between error and created_at, and pid
// comes last because the three fields after it are left out.
TEST(InvocationRecord, EffectAndPidStandInTableOrder) {
  Invocation inv;
  inv.id = "i";
  inv.action = "mail.send";
  inv.risk = RiskTier::mutate;
  inv.input = Json::object();
  inv.status = InvocationStatus::ok;
  // With no user_message the effect is written with three keys, not with a null fourth.
  inv.effect = ExternalEffect{"e", ExternalEffectState::unconfirmed, true, std::nullopt};
  inv.created_at = Timestamp::from_civil(2025, 3, 1, 12);
  inv.pid = 4242;
  EXPECT_EQ(written(inv),
            R"({"id":"i","action":"mail.send","risk":"mutate","input":{},"command":null,"status":"ok",)"
            R"("output":null,"produced":[],"consumed":[],"error":null,)"
            R"("effect":{"id":"e","state":"unconfirmed","retry_allowed":true},)"
            R"("created_at":"2025-03-01T12:00:00Z","finished_at":null,"pid":4242})");
}

TEST(InvocationRecord, ReadsDefaultsAndDropsNulls) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string rewritten;
  };
  // Shared by given and expected texts. The required input is null here and still reads: for
  // input, null is a value and not an absence.
  const std::string head = R"({"id":"i","action":"a","risk":"read","input":null,)";
  // What the writer puts after input when no optional field is set. Each case must end in this
  // tail, whatever form its fields arrived in.
  const std::string canonical_tail = R"("command":null,"status":"ok","output":null,"produced":[],"consumed":[],)"
                                     R"("error":null,"created_at":"2025-03-01T12:00:00Z","finished_at":null})";
  // The array form goes by position in the field table. Its thirteen elements end at created_at,
  // the last required field, so finished_at and the four fields after it take their defaults. An
  // unknown key is skipped together with its nested value. The device_read spelling is accepted
  // but written as observe, so rewriting that record changes its text.
  const Case cases[] = {
      {"missing output, lists and finished_at", head + R"("status":"ok","created_at":"2025-03-01T12:00:00Z"})",
       head + canonical_tail},
      {"null descriptor, work, narration, effect, pid",
       head + R"("descriptor":null,"work":null,"narration":null,"effect":null,"pid":null,"pid_start":null,)"
              R"("status":"ok","created_at":"2025-03-01T12:00:00Z"})",
       head + canonical_tail},
      {"unknown keys of any value", head + R"("status":"ok","later":{"a":[1,{}]},"created_at":"2025-03-01T12:00:00Z"})",
       head + canonical_tail},
      {"status as a one-key object", head + R"("status":{"ok":null},"created_at":"2025-03-01T12:00:00Z"})",
       head + canonical_tail},
      {"device_read is observe", R"({"id":"i","action":"a","risk":"device_read","input":null,)"
                                 R"("status":"ok","created_at":"2025-03-01T12:00:00Z"})",
       R"({"id":"i","action":"a","risk":"observe","input":null,)" + canonical_tail},
      {"thirteen-element array",
       R"(["i","a",null,"read",null,null,"ok",null,[],[],null,null,"2025-03-01T12:00:00Z"])", head + canonical_tail},
      {"white space after the value", head + R"("status":"ok","created_at":"2025-03-01T12:00:00Z"})" + "\n\n \t",
       head + canonical_tail},
  };
  for (const auto& c : cases) {
    auto inv = Invocation::read_json(c.text);
    // Stops the test on a refusal, because the next line reads through inv.
    ASSERT_TRUE(inv.has_value()) << c.name << ": " << inv.error().message;
    EXPECT_EQ(written(*inv), c.rewritten) << c.name;
  }
}

TEST(InvocationRecord, RefusesBadRecords) {
  struct Case {
    std::string text;
    std::string_view error;  // empty: only refused
  };
  // Left open after status, so that each case adds its own fields and the closing brace.
  const std::string base = R"({"id":"i","action":"a","risk":"read","input":{},"status":"ok",)";
  // A missing field is reported in table order: the record holding only status lacks five required
  // fields, and the error names id. The pid 4294967296 is 2^32, one above the largest u32, and is
  // refused instead of wrapping to 0. Twelve array elements stop just short of created_at, and
  // nineteen run one past the eighteen fields. A repeated status is refused even though both
  // values are the same.
  const Case cases[] = {
      {R"({"id":"i","action":"a","risk":"read","input":{},"status":"ok"})", "missing field `created_at`"},
      {R"({"status":"ok"})", "missing field `id`"},
      {R"({"id":"i","status":"ok"})", "missing field `action`"},
      {R"({"id":"i","action":"a","input":{},"created_at":"2025-03-01T12:00:00Z"})", "missing field `risk`"},
      {R"({"id":"i","action":"a","risk":"read","status":"ok"})", "missing field `input`"},
      {R"({"id":"i","action":"a","risk":"read","input":{},"created_at":"2025-03-01T12:00:00Z"})",
       "missing field `status`"},
      {base + R"("created_at":"2025-03-01T12:00:00Z","status":"ok"})", "duplicate field `status`"},
      {R"({"id":"i","action":"a","risk":"read","input":{},"status":"done","created_at":"2025-03-01T12:00:00Z"})",
       "unknown variant `done`, expected one of `pending_approval`, `running`, `ok`, `failed`, `denied`"},
      {R"({"id":"i","action":"a","risk":2,"input":{},"status":"ok","created_at":"2025-03-01T12:00:00Z"})",
       "invalid type: integer `2`, expected string or map"},
      {base + R"("pid":-1,"created_at":"2025-03-01T12:00:00Z"})", "invalid value: integer `-1`, expected u32"},
      {base + R"("pid":4294967296,"created_at":"2025-03-01T12:00:00Z"})",
       "invalid value: integer `4294967296`, expected u32"},
      {base + R"("produced":[1],"created_at":"2025-03-01T12:00:00Z"})", "invalid type: integer `1`, expected a string"},
      {base + R"("effect":{"id":"e","state":"confirmed"},"created_at":"2025-03-01T12:00:00Z"})",
       "missing field `retry_allowed`"},
      {base + R"("created_at":"2025-03-01"})", ""},
      {R"(["i","a",null,"read",null,null,"ok",null,[],[],null,null])",
       "invalid length 12, expected struct Invocation with 18 elements"},
      {R"(["i","a",null,"read",null,null,"ok",null,[],[],null,null,"2025-03-01T12:00:00Z",null,null,null,null,null,1])",
       "invalid length 19, expected fewer elements in array"},
      {base + R"("created_at":"2025-03-01T12:00:00Z"} {})", ""},
      {R"("i")", "invalid type: string \"i\", expected struct Invocation"},
  };
  for (const auto& c : cases) {
    auto inv = Invocation::read_json(c.text);
    // Must be fatal: error() below may be called only when the result holds no value.
    ASSERT_FALSE(inv.has_value()) << c.text;
    // The bare date and the second value after the record leave the error empty, so their wording
    // is not pinned, only the refusal.
    if (!c.error.empty()) {
      EXPECT_EQ(inv.error().message, c.error) << c.text;
    }
  }
}

TEST(InvocationRecord, NestingLimit) {
  // The invocation's own object is the first level.
  auto nested = [](int levels_inside) {
    // Puts levels_inside arrays one within another as the input; the innermost is empty.
    return R"({"id":"i","action":"a","risk":"read","input":)" + std::string(levels_inside, '[') +
           std::string(levels_inside, ']') + R"(,"status":"ok","created_at":"2025-03-01T12:00:00Z"})";
  };
  // The record's object plus 126 arrays makes 127 levels, the deepest text accepted.
  EXPECT_TRUE(Invocation::read_json(nested(126)).has_value());
  // One more array makes 128 levels, which is refused.
  EXPECT_FALSE(Invocation::read_json(nested(127)).has_value());
}

TEST(InvocationRecord, FailEndsTheCallAndKeepsTheRest) {
  auto inv = Invocation::read_json(kFull);
  ASSERT_TRUE(inv.has_value());
  // kFull is an ended call with no error, so it is first turned back into a running one. The older
  // error then shows that fail replaces the text, and the cleared finished_at shows that fail sets
  // it.
  inv->status = InvocationStatus::running;
  inv->error = "older";
  inv->finished_at.reset();
  // fail works on a copy, so inv stays as the reference for the comparison at the end.
  Invocation failed = *inv;
  // Read before fail, so the finish time can be bounded from below without knowing it exactly;
  // equality is allowed because two clock readings may coincide.
  const auto before = Timestamp::now().unix_nanos();
  failed.fail("the program stopped");
  EXPECT_EQ(failed.status, InvocationStatus::failed);
  EXPECT_EQ(failed.error, "the program stopped");
  ASSERT_TRUE(failed.finished_at.has_value());
  EXPECT_GE(failed.finished_at->unix_nanos(), before);
  // Everything else as it was.
  failed.status = inv->status;
  failed.error = inv->error;
  failed.finished_at = inv->finished_at;
  // With the three changed fields put back, equal texts mean that fail altered no other written
  // field.
  EXPECT_EQ(written(failed), written(*inv));
}

TEST(InvocationRecord, StatusNames) {
  // The names are spelled out instead of taken from EnumForm, so an enum and a names table that
  // fall out of step fail here.
  const std::pair<InvocationStatus, std::string_view> cases[] = {
      {InvocationStatus::pending_approval, "pending_approval"}, {InvocationStatus::running, "running"},
      {InvocationStatus::ok, "ok"}, {InvocationStatus::failed, "failed"}, {InvocationStatus::denied, "denied"}};
  for (const auto& [status, name] : cases) {
    EXPECT_EQ(invocation_status_name(status), name);
    // The JSON form adds quotes around the name; invocation_status_name gives it without them.
    EXPECT_EQ(rec::write_text(status), "\"" + std::string(name) + "\"");
  }
}

TEST(ExternalEffectRecord, Forms) {
  struct Case {
    std::string_view given;
    std::string_view written;  // empty: refused with `error`
    std::string_view error;
  };
  // Keys may come in any order and are written back in table order. A state may be given as a
  // one-key object holding null. The flag takes only a JSON boolean, so neither "true" nor 1 is
  // converted. A second id is refused instead of replacing the first, and of the two fields
  // missing beside a lone state, the error names id.
  const Case cases[] = {
      {R"({"id":"e","state":"unconfirmed","retry_allowed":false})",
       R"({"id":"e","state":"unconfirmed","retry_allowed":false})", ""},
      {R"({"id":"e","state":"unconfirmed","retry_allowed":false,"user_message":null})",
       R"({"id":"e","state":"unconfirmed","retry_allowed":false})", ""},
      {R"({"user_message":"m","retry_allowed":true,"state":{"confirmed":null},"id":"e"})",
       R"({"id":"e","state":"confirmed","retry_allowed":true,"user_message":"m"})", ""},
      {R"(["e","confirmed",true])", R"({"id":"e","state":"confirmed","retry_allowed":true})", ""},
      {R"(["e","confirmed"])", "", "invalid length 2, expected struct ExternalEffect with 4 elements"},
      {R"(["e","confirmed",true,"m",1])", "", "invalid length 5, expected fewer elements in array"},
      {R"({"id":"e","state":"Confirmed","retry_allowed":true})", "",
       "unknown variant `Confirmed`, expected `confirmed` or `unconfirmed`"},
      {R"({"id":"e","state":"confirmed","retry_allowed":"true"})", "",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"id":"e","state":"confirmed","retry_allowed":1})", "", "invalid type: integer `1`, expected a boolean"},
      {R"({"id":5,"state":"confirmed","retry_allowed":true})", "", "invalid type: integer `5`, expected a string"},
      {R"({"state":"confirmed"})", "", "missing field `id`"},
      {R"({"id":"e","id":"f","state":"confirmed","retry_allowed":true})", "", "duplicate field `id`"},
  };
  for (const auto& c : cases) {
    // ExternalEffect has no reader of its own, so the test calls the rec template directly.
    auto effect = rec::read_text<ExternalEffect>(c.given);
    // Empty can mark a refusal because a written effect is never an empty text.
    if (c.written.empty()) {
      ASSERT_FALSE(effect.has_value()) << c.given;
      EXPECT_EQ(effect.error().message, c.error) << c.given;
      continue;
    }
    ASSERT_TRUE(effect.has_value()) << c.given << ": " << effect.error().message;
    std::string text;
    rec::append_text(text, *effect);
    EXPECT_EQ(text, c.written);
    // The text writer and the value writer must agree on the same expected string.
    EXPECT_EQ(print_json(effect->to_json_value()), c.written);
  }
}

TEST(RiskTierForm, SpellingsAndRefusals) {
  struct Case {
    std::string_view given;
    std::string_view written;  // empty: refused with `error`
    std::string_view error;
  };
  // Three tiers are written but four spellings are read: device_read comes back as observe, and
  // the error for an unknown name lists all four. The object form carries null as its content, so
  // {"mutate":1} is refused for the 1, not for the name.
  const Case cases[] = {
      {R"("read")", R"("read")", ""},
      {R"("observe")", R"("observe")", ""},
      {R"("device_read")", R"("observe")", ""},
      {R"({"mutate":null})", R"("mutate")", ""},
      {R"("Read")", "", "unknown variant `Read`, expected one of `read`, `device_read`, `observe`, `mutate`"},
      {R"({"mutate":1})", "", "invalid type: integer `1`, expected unit"},
      {"1", "", "invalid type: integer `1`, expected string or map"},
  };
  for (const auto& c : cases) {
    auto tier = rec::read_text<RiskTier>(c.given);
    if (c.written.empty()) {
      ASSERT_FALSE(tier.has_value()) << c.given;
      EXPECT_EQ(tier.error().message, c.error) << c.given;
      continue;
    }
    ASSERT_TRUE(tier.has_value()) << c.given;
    EXPECT_EQ(rec::write_text(*tier), c.written);
    // risk_tier_name gives the bare name, so quotes are added to compare it with the JSON form.
    EXPECT_EQ("\"" + std::string(risk_tier_name(*tier)) + "\"", c.written);
  }
}

}  // namespace
}  // namespace qiv
