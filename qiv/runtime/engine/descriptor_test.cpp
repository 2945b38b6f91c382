/*
 * Fixes the exact texts that descriptors and grant keys are read from and written to, and the
 * texts derived from them. Most tests are tables of named cases run through one loop, with the
 * case name traced so that a failure tells which row broke. The form tests cover accepted
 * spellings, full output and refusal messages. The others cover the digest, the approval classes
 * and the call labels.
 */
#include "qiv/runtime/engine/descriptor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qiv/core/digest.hpp"

namespace qiv::runtime {
namespace {

// Takes the value without a check, so the literals passed in must be valid JSON.
Json parse(std::string_view text) { return parse_json(text).value(); }

TEST(ActionDescriptorFormTest, ReadsAndWritesBackTheMinimalForm) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Every row must read to the same descriptor. The old tier name "device_read" is accepted but
  // comes back as "observe", and the unknown key "x" is dropped.
  const std::vector<Case> cases = {
      {"object, old tier name", R"({"name":"a.b","summary":"s","risk":"device_read","input_schema":{}})"},
      {"object, keys in another order", R"({"input_schema":{},"risk":"observe","summary":"s","name":"a.b"})"},
      {"array of four", R"(["a.b","s","observe",{}])"},
      {"flags false and grant null", R"({"name":"a.b","summary":"s","risk":"observe","input_schema":{},)"
                                     R"("person_only":false,"grant":null,"capabilities":[]})"},
      {"unknown key with any value", R"({"name":"a.b","summary":"s","risk":"observe","input_schema":{},"x":[1,{}]})"},
      {"single-key object for enums", R"({"name":"a.b","summary":"s","risk":{"observe":null},"input_schema":{},)"
                                      R"("reuse":{"auto":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = rec::read_text<ActionDescriptor>(c.text);
    // Ends the whole test on a failed read, so the lines below never use a missing descriptor.
    ASSERT_TRUE(d.has_value()) << d.error().message;
    EXPECT_EQ(d->risk, RiskTier::observe);
    EXPECT_TRUE(d->output_schema.is_null());
    EXPECT_FALSE(d->grant.has_value());
    // The null output schema and the "auto" reuse are written although most rows do not give them,
    // while false flags, a null grant and an empty capability list disappear.
    EXPECT_EQ(rec::write_text(*d),
              R"({"name":"a.b","summary":"s","risk":"observe","input_schema":{},"output_schema":null,"reuse":"auto"})");
  }
}

TEST(ActionDescriptorFormTest, WritesEveryMemberInOrder) {
  ActionDescriptor d = ActionDescriptor::make("process.start", "start a process", RiskTier::mutate);
  d.capabilities = {"shell"};
  d.reuse = Reuse::volatile_;
  // All six flags are set because a false one is not written and its place in the order would go
  // unchecked.
  d.ask_each_time = d.person_only = d.once_a_turn = d.auto_eligible = d.stays_in_plan = d.ends_with_short_reply =
      true;
  d.grant = GrantKey{"process.start", {"command", "folder"}, true};
  const std::string text = rec::write_text(d);
  EXPECT_EQ(text,
            R"({"name":"process.start","summary":"start a process","risk":"mutate",)"
            R"("input_schema":{"type":"object","properties":{}},"output_schema":{"type":"object"},)"
            R"("capabilities":["shell"],"reuse":"volatile","ask_each_time":true,"person_only":true,)"
            R"("grant":{"group":"process.start","fields":["command","folder"],"fold_case":true},)"
            R"("once_a_turn":true,"auto_eligible":true,"stays_in_plan":true,"ends_with_short_reply":true})");
  // The text is read back and written again. Since no optional member is at its default, one lost
  // in reading would change the second text.
  auto back = rec::read_text<ActionDescriptor>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(rec::write_text(*back), text);
}

TEST(ActionDescriptorFormTest, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // The messages are compared in full, so rewording one fails here. The row with two null grants
  // shows that a repeated key is refused for being present, whatever its value. The array of
  // fifteen holds fourteen good values and one too many, while the array of three lacks the input
  // schema, the last of the required four.
  const std::vector<Case> cases = {
      {"first missing required field named", R"({"name":"a.b","input_schema":{}})", "missing field `summary`"},
      {"grant twice, both null",
       R"({"name":"a","summary":"s","risk":"read","input_schema":{},"grant":null,"grant":null})",
       "duplicate field `grant`"},
      {"flag given as null", R"({"name":"a","summary":"s","risk":"read","input_schema":{},"ask_each_time":null})",
       "invalid type: null, expected a boolean"},
      {"tier in another letter case", R"({"name":"a","summary":"s","risk":"Read","input_schema":{}})",
       "unknown variant `Read`, expected one of `read`, `device_read`, `observe`, `mutate`"},
      {"unknown reuse", R"({"name":"a","summary":"s","risk":"read","input_schema":{},"reuse":"never"})",
       "unknown variant `never`, expected one of `auto`, `stable`, `volatile`"},
      {"array of three", R"(["a","s","read"])", "invalid length 3, expected struct ActionDescriptor with 14 elements"},
      {"array of fifteen",
       R"(["a","s","read",{},null,[],"auto",false,false,null,false,false,false,false,1])",
       "invalid length 15, expected fewer elements in array"},
      {"not a record", R"("a.b")", "invalid type: string \"a.b\", expected struct ActionDescriptor"},
      {"grant key array too short", R"({"name":"a","summary":"s","risk":"read","input_schema":{},"grant":["g"]})",
       "invalid length 1, expected struct GrantKey with 3 elements"},
      {"grant key without fields", R"({"name":"a","summary":"s","risk":"read","input_schema":{},"grant":{"group":"g"}})",
       "missing field `fields`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = rec::read_text<ActionDescriptor>(c.text);
    // Stops before the error is read, since a record that was accepted by mistake has none.
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message, c.message);
  }
}

TEST(GrantKeyFormTest, FoldCaseIsWrittenOnlyWhenSet) {
  // The keys come in reverse order and are written back in the order of the form. The empty field
  // list is still written, because that member is required.
  auto key = rec::read_text<GrantKey>(R"({"fields":[],"group":"files.write"})");
  ASSERT_TRUE(key.has_value());
  EXPECT_FALSE(key->fold_case);
  EXPECT_EQ(rec::write_text(*key), R"({"group":"files.write","fields":[]})");
  auto array = rec::read_text<GrantKey>(R"(["g",["a"],true])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(rec::write_text(*array), R"({"group":"g","fields":["a"],"fold_case":true})");
}

TEST(DescriptorDigestTest, IsTheHashOfTheCompactFormAndFollowsEveryMember) {
  const ActionDescriptor base = ActionDescriptor::make("files.write", "write", RiskTier::mutate);
  EXPECT_EQ(descriptor_digest(base), blake3_hex(rec::write_text(base)));
  EXPECT_EQ(descriptor_digest(base).size(), 64u);

  // Five copies of one base, each changed in a single member, so a digest that ignored that member
  // would equal the base's.
  std::vector<ActionDescriptor> changed(5, base);
  changed[0].summary = "write a file";
  changed[1].risk = RiskTier::read;
  changed[2].person_only = true;
  // A grant without fields is still a grant: it appears in the written form, where the base has
  // none.
  changed[3].grant = GrantKey{"files.write", {}};
  changed[4].input_schema = Json::object();
  for (const auto& d : changed) EXPECT_NE(descriptor_digest(d), descriptor_digest(base));
}

TEST(GrantKeyRenderTest, Classes) {
  // Shared by the rows that vary only the input. With two fields, a class from it holds one "@" as
  // separator.
  const GrantKey start{"process.start", {"command", "folder"}, false};
  struct Case {
    const char* name;
    GrantKey key;
    std::string input;
    std::optional<std::string> expected;
  };
  // The two rows with "@" belong together: unescaped, "x@y" with "z" and "x" with "y@z" would both
  // give "g:x@y@z". In the row where every value is empty, the blanks collapse to nothing and
  // "other" is not a named field, so there is no class. White space collapses only in string
  // values, while numbers, arrays and objects go in as JSON text.
  const std::vector<Case> cases = {
      {"no fields: the group", {"web.fetch", {}}, R"({"url":"x"})", "web.fetch"},
      {"white space collapsed", start, R"({"command":" npm  run\tdev ","folder":"web"})",
       "process.start:npm run dev@web"},
      {"case kept without fold_case", start, R"({"command":"NPM run dev","folder":"web"})",
       "process.start:NPM run dev@web"},
      {"fold_case lowers", {"g", {"a"}, true}, R"({"a":"ÄB"})", "g:äb"},
      {"missing and null are empty", start, R"({"command":"ls","folder":null})", "process.start:ls@"},
      {"every value empty: no class", start, R"({"command":"  ","other":1})", std::nullopt},
      {"not an object: no class", start, R"([1,2])", std::nullopt},
      {"other values as JSON text", {"g", {"n", "o"}}, R"({"n":3,"o":{"k":[true]}})", R"(g:3@{"k":[true]})"},
      {"@ inside a value escaped", {"g", {"a", "b"}}, R"({"a":"x@y","b":"z"})", "g:x%40y@z"},
      {"same texts split the other way", {"g", {"a", "b"}}, R"({"a":"x","b":"y@z"})", "g:x@y%40z"},
      {"% escaped first", {"g", {"a"}}, R"({"a":"%40"})", "g:%2540"},
      {"no fields: the group whatever the input", {"computer", {}}, R"("anything")", "computer"},
      {"tab and line break fold to a space", start, R"({"command":"a\tb\nc"})", "process.start:a b c@"},
      {"every value missing: no class", start, R"({})", std::nullopt},
      {"fold_case lowers the JSON text of a value", {"g", {"x"}, true}, R"({"x":["A","B"]})", R"(g:["a","b"])"},
      {"JSON text kept without fold_case", {"g", {"x"}, false}, R"({"x":["A","B"]})", R"(g:["A","B"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares optionals, so a row expecting no class fails on an empty text too.
    EXPECT_EQ(grant_key_render(c.key, parse(c.input)), c.expected);
  }
}

TEST(FormatCallBriefTest, Previews) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // One character over the limit, the shortest value that gets cut: 48 are kept and the ellipsis
  // is added after them.
  const std::string long49(49, 'x');
  // The row with "p", "n" and "o" also shows that members keep the order of the input rather than
  // being sorted. In the last row the parsed key holds a real line feed, and the label shows it as
  // a backslash and "n", so the label stays on one line. A lone line feed and a CR LF pair each
  // give one mark.
  const std::vector<Case> cases = {
      {"not an object", "[1]", "a.b()"},
      {"empty object", "{}", "a.b()"},
      {"strings quoted, others as JSON", R"({"p":"f.txt","n":3,"o":{"k":null}})", R"(a.b(p="f.txt", n=3, o={"k":null}))"},
      {"more than four members", R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6})", "a.b(a=1, b=2, c=3, d=4, …)"},
      {"line breaks shown", R"({"t":"one\ntwo\r\nthree"})", "a.b(t=\"one⏎two⏎three\")"},
      {"long value cut", R"({"t":")" + long49 + R"("})", "a.b(t=\"" + std::string(48, 'x') + "…\")"},
      {"keys escaped", R"({"k\n) approved(x":1})", R"(a.b(k\n) approved(x=1))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_call_brief_with_values("a.b", parse(c.input)), c.expected);
  }
}

}  // namespace
}  // namespace qiv::runtime
