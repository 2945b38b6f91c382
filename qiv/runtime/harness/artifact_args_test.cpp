/*
 * Runs the artifact argument functions against a store holding one artifact in project "p". The
 * cases cover resolving the argument, deciding whether a read is stable, and treating differently
 * written calls as one. The fixture is built anew for each test, so no test sees another's data.
 */
#include "qiv/runtime/harness/artifact_args.hpp"

#include <gtest/gtest.h>

#include "qiv/runtime/harness/harness_test_support.hpp"
#include "qiv/core/canonical_json.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::runtime::harness {
namespace {

class ArtifactArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Artifact a = Artifact::make("3f9a00112233", "report.md", artifact_kind::Text{}, 5, provenance::Ingested{"x"});
    ASSERT_TRUE(store::store_artifact_put(*fx.store, "p", a).has_value());
  }
  Json arg(const char* text) { return Json::object({{"artifact", text}, {"other", 1}}); }
  testing::StoreFixture fx;
};

TEST_F(ArtifactArgsTest, ResolvesIdsPrefixesAndNames) {
  struct Case {
    const char* given;
    const char* want;
  };
  // Where nothing is found the text must come back exactly as given, blanks included. The last two
  // hold % and _, the wildcards of an SQL LIKE pattern: taken as wildcards instead of plain
  // characters, both would match the stored id.
  const Case cases[] = {
      {" art:art:3f9a ", "3f9a00112233"},
      {"3f9a00112233", "3f9a00112233"},
      {"report.md", "3f9a00112233"},
      {"art:", "art:"},
      {"", ""},
      {"  ", "  "},
      {" nothing-like-it ", " nothing-like-it "},
      {"3f%", "3f%"},
      {"_f9a", "_f9a"},
  };
  for (const auto& c : cases) {
    const Json out = harness_artifact_arg(*fx.store, "p", arg(c.given));
    EXPECT_EQ(out["artifact"], c.want) << "'" << c.given << "'";
    EXPECT_EQ(out["other"], 1);
  }
  // The artifact belongs to "p", so the same prefix finds nothing from another project. A number
  // is not text and passes through untouched.
  EXPECT_EQ(harness_artifact_arg(*fx.store, "other-project", arg("3f9a"))["artifact"], "3f9a");
  EXPECT_EQ(harness_artifact_arg(*fx.store, "p", Json::object({{"artifact", 3}}))["artifact"], 3);
}

TEST_F(ArtifactArgsTest, OnlyReadsOfAStoredArtifactAreStable) {
  const auto read = testing::descriptor("files.read", RiskTier::read);
  EXPECT_TRUE(harness_read_names_artifact(*fx.store, "p", read, arg("3f9a")));
  EXPECT_FALSE(harness_read_names_artifact(*fx.store, "p", read, arg("")));
  EXPECT_FALSE(harness_read_names_artifact(*fx.store, "p", read, arg("zzz")));
  EXPECT_FALSE(harness_read_names_artifact(*fx.store, "p", read, Json::object()));
  // The argument does name the artifact here; the risk tier alone makes the answer false, for
  // observe as well as mutate.
  EXPECT_FALSE(harness_read_names_artifact(*fx.store, "p", testing::descriptor("a.b", RiskTier::observe), arg("3f9a")));
  EXPECT_FALSE(harness_read_names_artifact(*fx.store, "p", testing::descriptor("a.b", RiskTier::mutate), arg("3f9a")));
}

TEST_F(ArtifactArgsTest, EarlierCallsByDigest) {
  // Once "report.md" is resolved, first and again hold the same members in a different order.
  // Their digests must agree, so three calls leave two entries.
  Invocation first = Invocation::make("files.read", RiskTier::read, Json::parse(R"({"artifact":"report.md","a":1})"));
  Invocation again = Invocation::make("files.read", RiskTier::read, Json::parse(R"({"a":1,"artifact":"3f9a00112233"})"));
  Invocation other = Invocation::make("files.read", RiskTier::read, Json::parse(R"({"a":2})"));
  const std::vector<Invocation> calls{first, again, other};
  // The same call written two ways is one entry: the later call.
  const auto index = invocations_by_digest(*fx.store, "p", calls);
  ASSERT_EQ(index.size(), 2U);
  const std::string digest = call_digest("files.read", Json::parse(R"({"a":1,"artifact":"3f9a00112233"})"));
  ASSERT_TRUE(index.contains(digest));
  EXPECT_EQ(index.at(digest).id, again.id);
  EXPECT_EQ(digest_set(*fx.store, "p", calls),
            (std::set<std::string>{digest, call_digest("files.read", Json::parse(R"({"a":2})"))}));
}

}  // namespace
}  // namespace qiv::runtime::harness
