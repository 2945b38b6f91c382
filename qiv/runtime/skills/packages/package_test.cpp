/*
 * These tests fix the rules for skill packages: which names, paths, texts and sizes pass, which
 * message a fault gets, how the digest is formed and which stored forms can be read back. Nearly
 * every rule test starts from one valid sample, changes a copy and compares the exact error text,
 * so the messages and the order of the checks are part of the contract. The digest test hands the
 * canonical text to an outside b3sum program, which must be installed at the path given there. The
 * form tests go through the rec reader and writer, and set the strict reading of an imported
 * document against the looser reading of a stored receipt.
 */
#include "qiv/runtime/skills/packages/package.hpp"

#include <gtest/gtest.h>

#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::runtime::skills {
namespace {

// The arguments are pasted in with no quoting or escaping, so a test can pass two spaces as the
// description and get a front matter value that is blank once trimmed.
std::string skill_md(std::string_view name, std::string_view description = "does a thing") {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\nSteps.\n";
}

// The valid baseline. The skill's name and the name inside its SKILL.md must stay equal, since
// validation compares them, and the two UTF-8 bytes of the accented letter are there for the
// canonical text test. Several tests also count on this sample having exactly one skill with two
// files.
SkillPackage package_sample() {
  return SkillPackage{.id = "qiv.content-operations",
                      .name = "Content operations",
                      .summary = "Plan content.",
                      .publisher = "QIV",
                      .version = "0.1.0-preview.1",
                      .skills = {PackagedSkill{"content-operations",
                                               {{"SKILL.md", skill_md("content-operations")},
                                                {"references/channels.md", "channels / caf\xc3\xa9\n"}}}}};
}

TEST(SkillPackageRules, NameAndPathRules) {
  // 64 characters is the longest name; the first bad one below has 65.
  EXPECT_TRUE(skill_package_name_valid(std::string(64, 'a')));
  for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("-a"), std::string("a-"),
                                std::string("a--b"), std::string("A"), std::string("a_b")}) {
    EXPECT_FALSE(skill_package_name_valid(bad)) << bad;
  }
  EXPECT_TRUE(package_path_valid("references/channels.md"));
  // Eight path parts are the deepest allowed. The last bad path below has nine, a to h and then
  // i.md.
  EXPECT_TRUE(package_path_valid("a/b/c/d/e/f/g/h.txt"));
  for (const std::string bad :
       {"README", "a.MD", "a.png", ".hidden.md", "a/.b/c.md", "../a.md", "./a.md", "a//b.md", "/a.md", "a.md/",
        "a:b.md", "a\\b.md", "a./b.md", "a /b.md", "a/b/c/d/e/f/g/h/i.md"}) {
    EXPECT_FALSE(package_path_valid(bad)) << bad;
  }
  // The limit is 256 bytes with the extension counted: 254 + 3 = 257 is refused, 253 + 3 = 256
  // passes.
  EXPECT_FALSE(package_path_valid(std::string(254, 'a') + ".md"));
  EXPECT_TRUE(package_path_valid(std::string(253, 'a') + ".md"));
  // Tab, line feed and carriage return are the control characters let through here, and bytes
  // above ASCII pass as UTF-8 text.
  EXPECT_TRUE(package_text_clean("tab\tline\ncr\r caf\xc3\xa9"));
  // The NUL is built by count because a plain literal would end at it and give an empty string.
  // The bytes C2 85 are valid UTF-8 for U+0085, a control character beyond ASCII, so the rule must
  // look at code points and not at single bytes.
  for (const std::string& bad : {std::string("\f"), std::string(1, '\0'), std::string("\x1b"), std::string("\xc2\x85"),
                                std::string("\x7f")}) {
    EXPECT_FALSE(package_text_clean(bad)) << bad;
  }
}

// Several cases break more than one rule on purpose, and the message expected is that of the rule
// checked first. Moving a check in the validator can therefore fail a case here even though the
// package is still refused.
TEST(SkillPackageRules, ValidationReportsTheFirstFaultInRuleOrder) {
  struct Case {
    const char* what;
    void (*change)(SkillPackage&);
    const char* message;
  };
  // The order shows in the mixed cases: an empty id wins over an empty name, 33 copies of one
  // skill are reported as metadata and not as duplicates, and 65537 NUL bytes are reported as too
  // large before their content is looked at. The 129-byte id is 64 + 1 + 64, two segments that are
  // each of a length a name may have.
  const Case cases[] = {
      {"upper-case id", [](SkillPackage& p) { p.id = "Qiv.x"; }, "Invalid skill package id"},
      {"capital", [](SkillPackage& p) { p.id = "Team"; }, "Invalid skill package id"},
      {"trailing hyphen", [](SkillPackage& p) { p.id = "notes-"; }, "Invalid skill package id"},
      {"double hyphen", [](SkillPackage& p) { p.id = "a--b"; }, "Invalid skill package id"},
      {"double dot", [](SkillPackage& p) { p.id = "a..b"; }, "Invalid skill package id"},
      {"empty segment", [](SkillPackage& p) { p.id = "qiv..x"; }, "Invalid skill package id"},
      {"trailing dot", [](SkillPackage& p) { p.id = "qiv."; }, "Invalid skill package id"},
      {"hyphen edge", [](SkillPackage& p) { p.id = "qiv.-x"; }, "Invalid skill package id"},
      {"129 bytes", [](SkillPackage& p) { p.id = std::string(64, 'a') + "." + std::string(64, 'b'); },
       "Invalid skill package id"},
      {"empty id and bad metadata", [](SkillPackage& p) { p.id = "", p.name = ""; }, "Invalid skill package id"},
      {"empty name", [](SkillPackage& p) { p.name = ""; }, "Invalid skill package metadata"},
      {"long summary", [](SkillPackage& p) { p.summary = std::string(1025, 's'); }, "Invalid skill package metadata"},
      {"no skills", [](SkillPackage& p) { p.skills.clear(); }, "Invalid skill package metadata"},
      {"33 skills", [](SkillPackage& p) { p.skills.resize(33, p.skills[0]); }, "Invalid skill package metadata"},
      {"duplicate skill",
       [](SkillPackage& p) {
         // The copy gets one more file, so the two skills differ in content and the repeated name
         // alone must be enough to refuse them.
         p.skills.push_back(p.skills[0]);
         p.skills[1].files["x.md"] = "other";
       },
       "Invalid or duplicate packaged skill name"},
      {"SKILL.md only below",
       [](SkillPackage& p) {
         // The file has to sit at the top of the skill; one with the right content in a subfolder
         // does not stand in for it.
         p.skills[0].files.erase("SKILL.md");
         p.skills[0].files["sub/SKILL.md"] = skill_md("content-operations");
       },
       "A packaged skill needs SKILL.md"},
      {"SKILL.md too large", [](SkillPackage& p) { p.skills[0].files["SKILL.md"] = std::string(65537, '\0'); },
       "SKILL.md is too large"},
      {"SKILL.md names another skill",
       [](SkillPackage& p) {
         // Both `notes` and `note` are well-formed names, so the mismatch between them is what is
         // refused.
         p.skills[0].name = "notes";
         p.skills[0].files["SKILL.md"] = skill_md("note");
       },
       "Invalid SKILL.md name or description"},
      {"name in other case",
       [](SkillPackage& p) { p.skills[0].files["SKILL.md"] = skill_md("Content-operations"); },
       "Invalid SKILL.md name or description"},
      {"blank description", [](SkillPackage& p) { p.skills[0].files["SKILL.md"] = skill_md("content-operations", "  "); },
       "Invalid SKILL.md name or description"},
      {"no front matter", [](SkillPackage& p) { p.skills[0].files["SKILL.md"] = "Just steps."; },
       "Invalid SKILL.md name or description"},
      {"file and folder",
       [](SkillPackage& p) {
         // `a` has no extension and would fail the path rule as well, so this message also shows
         // that the clash of file and folder is looked for before the paths are checked.
         p.skills[0].files["a"] = "x";
         p.skills[0].files["a/b.md"] = "y";
       },
       "A skill package file cannot also be a directory"},
      {"bad extension", [](SkillPackage& p) { p.skills[0].files["a.PNG"] = "x"; },
       "Skill package path, file or size is unsupported"},
      {"form feed", [](SkillPackage& p) { p.skills[0].files["a.md"] = "\f"; },
       "Skill package path, file or size is unsupported"},
  };
  // If the sample itself were refused, the cases below could pass for the wrong reason, so the
  // test stops here.
  ASSERT_TRUE(skill_package_validate(package_sample()));
  SkillPackage dotted = package_sample();
  dotted.id = "team.notes";
  EXPECT_TRUE(skill_package_validate(dotted));
  for (const Case& c : cases) {
    // A fresh sample for each case, so that no change carries over into the next one.
    SkillPackage p = package_sample();
    c.change(p);
    const auto got = skill_package_validate(p);
    // This must be an ASSERT: calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.message) << c.what;
  }
}

TEST(SkillPackageRules, APathIsCheckedAsTheFileLayerWillNameIt) {
  struct Case {
    std::string path;
    bool valid;
  };
  // The NUL path is given its length, 5, because a literal alone would be cut to `a`. The last
  // rows mark the edges of the control range U+0080 to U+009F: C2 80 and C2 9F are refused, while
  // C2 A0, the next code point, is accepted.
  const std::vector<Case> cases = {
      {"guide.md", true},        {"ref/a.json", true},       {"data/table.csv", true},
      {"../a.md", false},        {"/a.md", false},           {".hidden.md", false},
      {"a.pdf", false},          {"c:a.md", false},          {"a.md.", false},
      {"ref\\a.md", false},      {"a/b/c/d/e/f/g/h/i.md", false},
      // The file layer would end the first name at the NUL, past the extension rule.
      {std::string("a\0.md", 5), false}, {"a\x01.md", false},      {"a\t.md", false},
      {"a\n.md", false},          {"a\x1f.md", false},         {"a\x7f.md", false},
      {"a\xc2\x80.md", false},     {"a\xc2\x85.md", false},      {"a\xc2\x9f.md", false},
      {"caf\xc3\xa9\xc2\xa0.md", true},
  };
  for (const Case& c : cases) {
    SkillPackage p = package_sample();
    // The new file goes in beside files already known to be valid, with harmless text, so its path
    // is the one thing that can be at fault.
    p.skills[0].files[c.path] = "x";
    const auto got = skill_package_validate(p);
    if (c.valid) {
      EXPECT_TRUE(got) << c.path << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error(), "Skill package path, file or size is unsupported") << c.path;
    }
  }
  // Here the first name, `a.md`, is a valid path, unlike the bare `a` of the earlier clash, so a
  // good extension does not excuse the clash.
  SkillPackage nested = package_sample();
  nested.skills[0].files["a.md"] = "x";
  nested.skills[0].files["a.md/b.md"] = "y";
  EXPECT_EQ(skill_package_validate(nested).error(), "A skill package file cannot also be a directory");

  // As a document names it: \u0000 inside a key reads into the path whole.
  const auto imported = skill_package_parse_import(
      R"({"id":"x.y","name":"N","summary":"","publisher":"P","version":"1","skills":[{"name":"one","files":)"
      R"({"SKILL.md":"---\nname: one\ndescription: d\n---\n","a\u0000.md":"x"}}]})");
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error(), "Skill package path, file or size is unsupported");
}

TEST(SkillPackageRules, CountsFilesAndBytesOverTheWholePackage) {
  SkillPackage p = package_sample();
  // With the reference file gone, SKILL.md is the one file left: 1 + 63 = 64 files pass, and
  // extra.md as the 65th is refused.
  p.skills[0].files.erase("references/channels.md");
  for (int i = 0; i < 63; ++i) p.skills[0].files["f" + std::to_string(i) + ".md"] = "x";
  EXPECT_TRUE(skill_package_validate(p));
  p.skills[0].files["extra.md"] = "x";
  EXPECT_EQ(skill_package_validate(p).error(), "Skill package path, file or size is unsupported");

  SkillPackage big = package_sample();
  big.skills[0].files.erase("references/channels.md");
  // Measured rather than written out, so the sum below still comes out exact when the sample's
  // text changes.
  const std::size_t md = big.skills[0].files["SKILL.md"].size();
  for (int i = 0; i < 15; ++i) big.skills[0].files["f" + std::to_string(i) + ".md"] = std::string(65536, 'a');
  // SKILL.md has 66 bytes and the fifteen files 983,040, so this one gets 65,470 to reach
  // 1,048,576. It stays below the 65,536 its neighbours have, so the byte added next can break the
  // total but not the size of a single file. Paths and metadata would push the sum over the limit
  // if they counted.
  big.skills[0].files["last.md"] = std::string(1'048'576 - md - 15 * 65536, 'b');
  EXPECT_TRUE(skill_package_validate(big));
  big.skills[0].files["last.md"] += "b";
  EXPECT_EQ(skill_package_validate(big).error(), "Skill package path, file or size is unsupported");
}

TEST(SkillPackageDigest, IsTheBlake3OfTheCanonicalText) {
  const SkillPackage p = package_sample();
  const std::string text = package_canonical_text(p);
  // The accented letter stays as raw UTF-8 while the line feed is written as an escape. The digest
  // is taken over these bytes, so another choice of escaping would change it for the same content.
  EXPECT_NE(text.find("channels / caf\xc3\xa9\\n"), std::string::npos) << text;
  SkillPackage odd = p;
  odd.name = "a\x7f\x01\"\\\b\f\t\r";
  EXPECT_NE(package_canonical_text(odd).find(R"("name":"a)" "\x7f" R"(\u0001\"\\\b\f\t\r")"), std::string::npos)
      << package_canonical_text(odd);
  EXPECT_TRUE(text.starts_with(R"({"id":"qiv.content-operations","name":"Content operations",)")) << text;
  qiv::testing::RunOptions options;
  options.stdin_text = text;
  // The same text is hashed by a separate program, so a mistake in the digest code cannot confirm
  // itself. b3sum ends its output with a line feed, which is why one is added to the digest before
  // comparing.
  const auto b3 = qiv::testing::run_program("/usr/bin/b3sum", {"--no-names"}, options);
  ASSERT_EQ(b3.exit_code, 0) << b3.err;
  EXPECT_EQ(package_digest(p).value() + "\n", b3.out);
}

TEST(SkillPackageDigest, FollowsContentNotTheDocumentsLayout) {
  const std::string a = R"({"id":"x.y","name":"N","summary":"","publisher":"P","version":"1",
    "skills":[{"name":"one","files":{"SKILL.md":"---\nname: one\ndescription: d\n---\n","b.md":"b","a.md":"a"}},
              {"name":"two","files":{"SKILL.md":"---\nname: two\ndescription: d\n---\n"}}]})";
  // The same package with its object keys and its files in another order. Both must give one
  // digest, because keys are put in a fixed order when the canonical text is written.
  const std::string reordered = R"({"skills":[{"files":{"a.md":"a","b.md":"b","SKILL.md":"---\nname: one\ndescription: d\n---\n"},"name":"one"},
              {"name":"two","files":{"SKILL.md":"---\nname: two\ndescription: d\n---\n"}}],
    "version":"1","publisher":"P","summary":"","name":"N","id":"x.y"})";
  const auto first = skill_package_parse_import(a).value();
  EXPECT_EQ(package_digest(first), package_digest(skill_package_parse_import(reordered).value()));
  SkillPackage swapped = first;
  // Skills are a list, so their order is content and swapping them gives another digest.
  std::swap(swapped.skills[0], swapped.skills[1]);
  EXPECT_NE(package_digest(first), package_digest(swapped));
  SkillPackage edited = first;
  edited.skills[0].files["SKILL.md"] += "!";
  EXPECT_NE(package_digest(first), package_digest(edited));
}

TEST(SkillPackageImport, RefusesOverOneMebibyteBeforeParsing) {
  // Spaces after a JSON document are allowed, so padding reaches the limit exactly without
  // changing what is read; one more space then goes over it.
  std::string exact(kImportLimit, ' ');
  const std::string doc = rec::write_text(package_sample());
  exact.replace(0, doc.size(), doc);
  EXPECT_TRUE(skill_package_parse_import(exact)) << skill_package_parse_import(exact).error();
  EXPECT_EQ(skill_package_parse_import(exact + " ").error(), "Skill package exceeds the 1 MiB import limit");
  // A run of open braces is not valid JSON. Getting the size message instead of a parse error
  // shows that the length is checked first.
  EXPECT_EQ(skill_package_parse_import(std::string(kImportLimit + 1, '{')).error(),
            "Skill package exceeds the 1 MiB import limit");
}

TEST(SkillPackageForms, ReadAsTheirTablesSay) {
  const std::string skill = R"({"name":"one","files":{"SKILL.md":"---\nname: one\ndescription: d\n---\n"}})";
  // A record may also be written as an array, its values in field order: id, name, summary,
  // publisher, version, skills. Five or seven elements are refused.
  const auto array = rec::read_text<SkillPackage>(R"(["x.y","N","","P","1",[)" + skill + "]]");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->skills[0].name, "one");
  EXPECT_NE(rec::read_text<SkillPackage>(R"(["x.y","N","","P","1"])").error().message.find(
                "struct SkillPackage with 6 elements"),
            std::string::npos);
  EXPECT_NE(rec::read_text<PackagedSkill>(R"(["one"])").error().message.find("struct PackagedSkill with 2 elements"),
            std::string::npos);
  EXPECT_FALSE(rec::read_text<SkillPackage>(R"(["x.y","N","","P","1",[],7])"));
  const auto extra = rec::read_text<SkillPackage>(R"({"id":"x.y","author":"me"})");
  ASSERT_FALSE(extra);
  EXPECT_NE(extra.error().message.find("unknown field `author`"), std::string::npos) << extra.error().message;
  // A key the digest would not cover is refused, not dropped.
  const auto stray = rec::read_text<PackagedSkill>(R"({"name":"a","files":{},"license":"x"})");
  ASSERT_FALSE(stray);
  EXPECT_NE(stray.error().message.find("unknown field `license`"), std::string::npos) << stray.error().message;
  // A repeated field of a record is an error, unlike a repeated path inside `files` just below.
  EXPECT_FALSE(rec::read_text<PackagedSkill>(R"({"name":"a","name":"a","files":{}})"));

  // `files` is read as a map: the later `b.md` replaces the first, and iteration goes by path, so
  // `a.md` comes first whatever the order in the text.
  const auto twice = rec::read_text<PackagedSkill>(R"({"name":"a","files":{"b.md":"first","a.md":"x","b.md":"second"}})");
  ASSERT_TRUE(twice) << twice.error().message;
  EXPECT_EQ(twice->files.at("b.md"), "second");
  EXPECT_EQ(twice->files.begin()->first, "a.md");

  const std::string package = rec::write_text(package_sample());
  const auto receipt = rec::read_text<Receipt>(R"({"schema_version":2,"note":1,"package":)" + package +
                                               R"(,"digest":"d","active":false})");
  ASSERT_TRUE(receipt) << receipt.error().message;
  EXPECT_EQ(receipt->schema_version, 2);
  // One version too large for the field and one negative: both are refused, not wrapped to some
  // other number.
  for (const char* version : {"70000", "-1"}) {
    EXPECT_FALSE(rec::read_text<Receipt>(std::string(R"({"schema_version":)") + version + R"(,"package":)" + package +
                                         R"(,"digest":"d","active":true})"))
        << version;
  }
  EXPECT_NE(rec::read_text<Receipt>("[1]").error().message.find("struct Receipt with 4 elements"), std::string::npos);
}

// The two readers differ at every depth tried here: a receipt ignores an extra key in the package
// and in a skill, while an imported document with such a key is refused.
TEST(SkillPackageForms, AReceiptDropsKeysItsFormsDoNotKnowWhereADocumentRefusesThem) {
  const SkillPackage sample = package_sample();
  Json package = rec::write_value(sample);
  package["homepage"] = "https://example.com";
  package["skills"][0]["license"] = "MIT";
  const Json written = rec::write_value(sample);
  // The array form is built by walking the written object, so it relies on that object keeping the
  // field order. `skills` is the last field, which is why back() reaches it.
  Json positional = Json::array();
  for (const auto& [key, value] : written.items()) positional.push_back(value);
  positional.back()[0]["license"] = "MIT";
  for (const Json& stored : {package, positional}) {
    const auto receipt = rec::read<Receipt>(Json{{"schema_version", 1}, {"package", stored}, {"digest", "d"},
                                                 {"active", true}, {"note", 1}});
    ASSERT_TRUE(receipt) << receipt.error().message;
    // Equality with the untouched sample shows that the extra keys left no trace in what was read.
    EXPECT_EQ(receipt->package, sample);
  }
  // What the receipt still holds is checked as before.
  package["skills"][0].erase("files");
  // Being loose about extra keys does not extend to absent ones: a skill without `files` still
  // fails the whole receipt.
  EXPECT_NE(rec::read<Receipt>(Json{{"schema_version", 1}, {"package", package}, {"digest", "d"}, {"active", true}})
                .error()
                .message.find("missing field `files`"),
            std::string::npos);
  Json with_homepage = rec::write_value(sample);
  with_homepage["homepage"] = "x";
  const auto document = skill_package_parse_import(print_json(with_homepage));
  ASSERT_FALSE(document);
  EXPECT_NE(document.error().find("unknown field `homepage`"), std::string::npos) << document.error();
}

TEST(SkillPackageForms, ViewWritesAllTwelveKeys) {
  // Both optional fields are left empty to show that they are written as null and that their keys
  // are not dropped.
  const PackageView view{.id = "qiv.x", .name = "X", .summary = "", .publisher = "QIV", .version = "1",
                         .digest = "d", .skills = {"x"}, .installed = false, .installed_version = std::nullopt,
                         .update_available = false, .available = false, .error = std::nullopt};
  EXPECT_EQ(rec::write_text(view),
            R"({"id":"qiv.x","name":"X","summary":"","publisher":"QIV","version":"1","digest":"d","skills":["x"],)"
            R"("installed":false,"installed_version":null,"update_available":false,"available":false,"error":null})");
}

}  // namespace
}  // namespace qiv::runtime::skills
