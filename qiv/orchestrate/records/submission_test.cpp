// Submissions and the work records inside them: receipt, target and run
// reference.
#include "qiv/orchestrate/records/submission.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/store.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;
using testing::keys_of;
using testing::parse_and_read;
using testing::parse_and_read_error;
using testing::read_error;

// Spelled in the compact form and member order of the writer, because the expected text of a
// written submission is pasted together from it.
constexpr const char* kSubmissionReceipt =
    R"({"id":"r-1","project":"p-1","origin":"o-1","request":"q-1","digest":"d-1","conversation":"c-1",)"
    R"("work":"w-1","task":"t-1","turn":null,"model":"m-1","created_ms":5,"sequence":3,"parent":null})";

// As with the receipt, nulls and empty lists are spelled out so that writing the spec gives back
// this very text.
constexpr const char* kSubmissionSpec =
    R"({"objective":"x","context":"","artifacts":[],"after":[],"budget":null,"max_attempts":null,"rules":[]})";

// The smallest submission: no artifacts, rules, agent or images. Its receipt and spec are read
// from the texts above, so they can be compared with them again after writing.
Submission plain_submission() {
  Submission s;
  s.receipt = parse_and_read<WorkReceipt>(kSubmissionReceipt);
  s.target = GeneralTarget{};
  s.spec = parse_and_read<TaskSpec>(kSubmissionSpec);
  return s;
}

// Fills every member of the submission, images included, so that the round trip passes through
// each entry of the field table.
Submission full_submission() {
  Submission s = plain_submission();
  // The parent is a tagged run reference and is written with its kind:
  // {"kind":"task","task":"t0"}.
  s.receipt.parent = TaskRunRef{.task = "t0"};
  s.receipt.turn = 2;
  s.target = AgentTarget{.name = "n-1"};
  qiv::Artifact artifact;
  artifact.id = "ar-1";
  artifact.kind = qiv::artifact_kind::Image{};
  artifact.name = "a.png";
  artifact.size = 3;
  artifact.created_at = Timestamp::from_civil(2025, 3, 1, 12);
  artifact.provenance = qiv::provenance::Ingested{.path = "a.png"};
  // The keys are out of alphabetical order, so a read that sorted them would show when the printed
  // texts are compared.
  artifact.meta = json(R"({"z":1,"a":2})");
  s.artifacts.push_back(artifact);
  s.rules.push_back(RuleBinding{.ruleset = "style", .version = std::nullopt, .scope = ProjectRuleScope{.id = "p-1"}});
  s.agent = AgentSpec{};
  s.agent->name = "n-1";
  s.images.push_back(TaskImage{.path = "a.png", .sha256 = std::string(64, '0'), .size = 3});
  return s;
}

// ASSERT needs a function returning void, so a failed write is reported with EXPECT and a null
// value is returned; the caller's own checks then go on with that.
Json written(const Submission& s) {
  auto value = s.write_json();
  EXPECT_TRUE(value) << value.error().message;
  return value ? *value : Json();
}

TEST(SubmissionForm, WithoutAgentOrPictures) {
  // An absent agent is still written, as null, while the empty images list leaves no key at all.
  EXPECT_EQ(print_json(written(plain_submission())),
            std::string(R"({"receipt":)") + kSubmissionReceipt + R"(,"target":{"kind":"general","model":null},"spec":)" + kSubmissionSpec +
                R"(,"artifacts":[],"rules":[],"agent":null})");
}

TEST(SubmissionForm, FullSubmissionReadsBackEqualAndKeepsItsKeyOrder) {
  const Json value = written(full_submission());
  EXPECT_EQ(keys_of(value),
            (std::vector<std::string>{"receipt", "target", "spec", "artifacts", "rules", "agent", "images"}));
  EXPECT_EQ(value.at("target"), json(R"({"kind":"agent","name":"n-1"})"));
  EXPECT_EQ(value.at("receipt").at("parent"), json(R"({"kind":"task","task":"t0"})"));

  const auto back = Submission::from_value(value);
  ASSERT_TRUE(back) << back.error().message;
  // Equality of the records says nothing about the order of keys in the text; the comparison of
  // printed texts after it covers that.
  EXPECT_TRUE(rec::equal(*back, full_submission()));
  EXPECT_EQ(print_json(written(*back)), print_json(value));
}

// Covers which members may be missing, which may be null, and how many elements the array form
// takes.
TEST(SubmissionForm, ReadCases) {
  const Json plain = written(plain_submission());
  // Each helper changes a copy of `plain`, so no case sees another's change.
  auto without = [&](std::initializer_list<const char*> keys) {
    Json v = plain;
    for (auto k : keys) v.erase(k);
    return v;
  };
  auto with = [&](const char* key, Json member) {
    Json v = plain;
    v[key] = std::move(member);
    return v;
  };
  // Takes the first n members in written order and fills up with empty arrays. The plain value has
  // six members, so for n = 8 the first filler stands for images, where null would be refused, and
  // the second is the one too many.
  auto array_of = [&](std::size_t n) {
    Json a = Json::array();
    for (const auto& [key, member] : plain.items())
      if (a.size() < n) a.push_back(member);
    while (a.size() < n) a.push_back(Json::array());
    return a;
  };
  struct Case {
    const char* what;
    Json value;
    std::string error;  // "" when it reads
  };
  // With several fields missing, the error names the first in table order: `target` before `spec`.
  // Null is no substitute for an empty list, neither for the required lists nor for images, which
  // may be left out altogether.
  const Case cases[] = {
      {"no agent key", without({"agent"}), ""},
      {"unknown members", with("note", json(R"({"x":[1]})")), ""},
      {"artifacts missing", without({"artifacts"}), "missing field `artifacts`"},
      {"rules missing", without({"rules"}), "missing field `rules`"},
      {"artifacts null", with("artifacts", nullptr), "invalid type: null, expected a sequence"},
      {"rules null", with("rules", nullptr), "invalid type: null, expected a sequence"},
      {"images null", with("images", nullptr), "invalid type: null, expected a sequence"},
      {"target and spec missing", without({"target", "spec"}), "missing field `target`"},
      {"agent damaged", with("agent", json(R"({"title":"t"})")), "missing field `name`"},
      {"array of five", array_of(5), ""},
      {"array of four", array_of(4), "invalid length 4, expected struct Submission with 7 elements"},
      {"array of eight", array_of(8), "invalid length 8, expected fewer elements in array"},
      {"a string", Json("s"), "invalid type: string \"s\", expected struct Submission"},
  };
  for (const auto& c : cases) {
    const auto read = Submission::from_value(c.value);
    // A successful read counts as the empty text, so one comparison covers both outcomes, and a
    // value that reads when it should not shows up as "" against the expected message.
    EXPECT_EQ(read ? std::string() : read.error().message, c.error) << c.what;
  }
}

// The text leaves out task, turn, sequence and parent and adds an unknown `extra`. Writing
// supplies the four with null or 0 and drops the extra member.
TEST(WorkReceiptForm, NineKeysReadAndWriteBackAllThirteen) {
  const auto receipt = parse_and_read<WorkReceipt>(
      R"({"id":"r","project":"p","origin":"o","request":"q","digest":"d","conversation":"c","work":"w",)"
      R"("model":"m","created_ms":5,"extra":[1]})");
  EXPECT_FALSE(receipt.task || receipt.turn || receipt.parent);
  EXPECT_EQ(receipt.sequence, 0u);
  EXPECT_EQ(rec::write_text(receipt),
            R"({"id":"r","project":"p","origin":"o","request":"q","digest":"d","conversation":"c","work":"w",)"
            R"("task":null,"turn":null,"model":"m","created_ms":5,"sequence":0,"parent":null})");
}

// Covers the number ranges of a receipt, its nulls, and the lengths its array form accepts.
TEST(WorkReceiptForm, ReadCases) {
  auto with = [](const char* key, Json member) {
    Json v = json(kSubmissionReceipt);
    v[key] = std::move(member);
    return v;
  };
  // The first n members in written order, then nulls. Element 11 is created_ms, so an array of
  // eleven lacks just sequence and parent.
  auto array_of = [](std::size_t n) {
    Json a = Json::array();
    const Json receipt = json(kSubmissionReceipt);
    for (const auto& [key, member] : receipt.items())
      if (a.size() < n) a.push_back(member);
    while (a.size() < n) a.push_back(nullptr);
    return a;
  };
  struct Case {
    const char* what;
    Json value;
    std::string error;  // "" when it reads
  };
  // 4294967295 is 2^32 - 1, the largest turn; one more is refused, as is 2.0 although it is whole.
  // The receipt ignores unknown keys, but its parent does not. A short array is reported by the
  // position, counted from 0, of the first element that cannot be left out: with eight elements,
  // turn (8) is filled in and model (9) is missed, hence "length 9"; with seven, task (7) is
  // missed, though an object may omit it.
  const Case cases[] = {
      {"turn at its largest", with("turn", 4294967295ULL), ""},
      {"turn too large", with("turn", 4294967296ULL), "invalid value: integer `4294967296`, expected u32"},
      {"turn negative", with("turn", -1), "invalid value: integer `-1`, expected u32"},
      {"turn fractional", with("turn", 2.0), "invalid type: floating point `2.0`, expected u32"},
      {"sequence null", with("sequence", nullptr), "invalid type: null, expected u64"},
      {"created_ms fractional", with("created_ms", 5.0), "invalid type: floating point `5.0`, expected u64"},
      {"digest null", with("digest", nullptr), "invalid type: null, expected a string"},
      {"parent with an unknown key", with("parent", json(R"({"kind":"task","task":"t1","note":1})")),
       "unknown field `note`, expected `task`"},
      {"array of eleven", array_of(11), ""},
      {"array of ten", array_of(10), "invalid length 10, expected struct WorkReceipt with 13 elements"},
      {"array of eight", array_of(8), "invalid length 9, expected struct WorkReceipt with 13 elements"},
      {"array of seven", array_of(7), "invalid length 7, expected struct WorkReceipt with 13 elements"},
      {"array of fourteen", array_of(14), "invalid length 14, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<WorkReceipt>(c.value), c.error.empty() ? "(read)" : c.error) << c.what;
  }
  // The fixture's receipt has sequence 3, so the 0 shows that the missing twelfth element was
  // filled with the default, not taken from elsewhere.
  EXPECT_EQ(testing::read_ok<WorkReceipt>(array_of(11)).sequence, 0u);
}

// A target carries its variant in `kind`, which may stand anywhere in an object but comes first in
// an array.
TEST(WorkTargetForm, ReadCases) {
  struct Case {
    std::string text;
    std::string result;  // the written form, or the error
  };
  // Unknown members are dropped, and variant names are matched by exact case. Array lengths are
  // counted without the tag: ["general"] has length 0 and ["agent","a","b"] length 2. The model of
  // a general target may be left out of an object but not out of an array.
  const Case cases[] = {
      {R"({"kind":"general"})", R"({"kind":"general","model":null})"},
      {R"({"model":"m1","kind":"general"})", R"({"kind":"general","model":"m1"})"},
      {R"({"kind":"agent","name":"writer","x":1})", R"({"kind":"agent","name":"writer"})"},
      {R"(["agent","writer"])", R"({"kind":"agent","name":"writer"})"},
      {R"({"kind":"agent"})", "missing field `name`"},
      {R"({"kind":"agent","name":null})", "invalid type: null, expected a string"},
      {R"({"kind":"Agent","name":"w"})", "unknown variant `Agent`, expected `general` or `agent`"},
      {R"({"kind":1,"name":"w"})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"name":"w"})", "missing field `kind`"},
      {R"("agent")", "invalid type: string \"agent\", expected internally tagged enum WorkTarget"},
      {R"(["general"])", "invalid length 0, expected struct variant WorkTarget::General with 1 element"},
      {R"(["agent","a","b"])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& c : cases) {
    // The written form is compared, not the input, so the cases also show how a target is
    // normalized: tag first, a missing model as null.
    const auto read = rec::read<WorkTarget>(json(c.text));
    EXPECT_EQ(read ? rec::write_text(*read) : read.error().message, c.result) << c.text;
  }
}

// Run references are tagged like targets but stricter: a member that does not belong to the
// variant is an error.
TEST(WorkRunRefForm, ReadCases) {
  struct Case {
    std::string text;
    std::string result;  // the written form, or the error
  };
  // In {"kind":"task","run":"r1"} two things are wrong, the stray `run` and the missing `task`;
  // the stray one is reported.
  const Case cases[] = {
      {R"({"task":"t1","kind":"task"})", R"({"kind":"task","task":"t1"})"},
      {R"(["automation","r1"])", R"({"kind":"automation","run":"r1"})"},
      {R"({"kind":"general","receipt":"wr-1"})", R"({"kind":"general","receipt":"wr-1"})"},
      {R"({"kind":"task","run":"r1"})", "unknown field `run`, expected `task`"},
      {R"({"kind":"automation"})", "missing field `run`"},
      {R"({"kind":"general","receipt":null})", "invalid type: null, expected a string"},
      {R"({"kind":"agent","task":"t"})", "unknown variant `agent`, expected one of `automation`, `task`, `general`"},
      {R"({"task":"t"})", "missing field `kind`"},
      {R"("task")", "invalid type: string \"task\", expected internally tagged enum WorkRunRef"},
      {R"(["general"])", "invalid length 0, expected struct variant WorkRunRef::General with 1 element"},
  };
  for (const auto& c : cases) {
    const auto read = rec::read<WorkRunRef>(json(c.text));
    EXPECT_EQ(read ? rec::write_text(*read) : read.error().message, c.result) << c.text;
  }
}

// An artifact keeps its own rules inside a submission: meta may be missing and unknown members are
// ignored, but provenance is required.
TEST(SubmissionForm, ArtifactsInsideReadTheirOwnPresenceRules) {
  Json value = written(full_submission());
  // A reference into `value`, so the changes made through it are seen by both reads; the second
  // read has meta and provenance missing together.
  Json& artifact = value["artifacts"][0];
  artifact.erase("meta");
  artifact["unknown"] = json(R"({"deep":true})");
  const auto read = Submission::from_value(value);
  ASSERT_TRUE(read) << read.error().message;
  // A missing meta reads as JSON null, not as an empty object.
  EXPECT_TRUE(read->artifacts[0].meta.is_null());

  artifact.erase("provenance");
  EXPECT_EQ(read_error<Submission>(value), "missing field `provenance`");
}

class StoredSubmission : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::store_open(tmp_ / "store");
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
  }
  // Declared first and so destroyed last, after the store handle has been let go.
  qiv::testing::TempDir tmp_;
  std::shared_ptr<store::Store> store_;
};

// Insert and read run in separate transactions, so the read depends on what the first one
// committed.
TEST_F(StoredSubmission, InsertedInOneTransactionAndReadBackInAnother) {
  const Submission submission = full_submission();
  auto inserted = store::store_guarded_txn(*store_, "p-1", [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
    auto value = submission.write_json();
    if (!value) return std::unexpected(orch_json_error(value.error().message));
    // Insert, not upsert: the row must be new. The row's id is the receipt's id, and its scope
    // comes from the transaction's project, p-1.
    if (auto put = store::store_tx_record_insert(tx, kSubmissionKind, submission.receipt.id, *value); !put)
      return std::unexpected(orch_store_error(std::move(put).error()));
    return {};
  });
  ASSERT_TRUE(inserted) << inserted.error().message;

  // The same id is looked up under the project given. The three ways to fail have different
  // errors, so the checks below can tell a refused row from an absent one and from a damaged one.
  auto read_in = [&](std::string_view project) {
    return store::store_guarded_txn(*store_, project, [&](store::StoreTxn& tx) -> std::expected<Submission, OrchError> {
      auto value = store::store_tx_record_get_scoped(tx, kSubmissionKind, submission.receipt.id);
      if (!value) return std::unexpected(orch_store_error(std::move(value).error()));
      if (!*value) return std::unexpected(orch_refusal("no such submission"));
      auto read = Submission::from_value(**value);
      if (!read) return std::unexpected(orch_json_error(read.error().message));
      return std::move(*read);
    });
  };
  const auto same = read_in("p-1");
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_TRUE(rec::equal(*same, submission));

  // The row exists but belongs to p-1. The lookup from p-2 fails with a store error instead of
  // finding nothing, which would have given "no such submission".
  const auto other = read_in("p-2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, OrchErrorKind::Store);
  EXPECT_EQ(other.error().message, "io: record belongs to another project");
}

// Fixed digests hold the hashed text in place: a change in its spacing, escaping or order of parts
// would give other keys, and submissions stored under the old ones would no longer be found.
// Comparing the result with a string is true only when it holds a value.
TEST(SubmissionKey, HashesTheCompactTextOfItsThreeParts) {
  // b3sum of ["p","o","r"]
  EXPECT_EQ(submission_key("p", "o", "r"), "wr-899e506366b03898ee656055b7e0fd2c2654c2c3bd8b1ec5fd9d72f7f38d95bc");
  // b3sum of ["a\"b\\c","o\n\u0001<DEL>","é/"]: quotes, backslashes and
  // control characters escaped, DEL, the slash and UTF-8 as they are.
  EXPECT_EQ(submission_key("a\"b\\c", "o\n\x01\x7f", "\u00e9/"),
            "wr-9a8e6d64000a958f48f8240db99e9299a90c62d770e544fe89043cc732492e63");
  // Swapping origin and request changes the key, since their places in the array count.
  EXPECT_NE(submission_key("p", "o", "r"), submission_key("p", "r", "o"));
  // Only origin and request are bounded; an empty project still gives a key.
  EXPECT_TRUE(submission_key("", "o", "r"));
}

// Tries both limits at their last accepted size, 64 and 256, and one byte beyond, and each part
// empty.
TEST(SubmissionKey, BoundsOriginAndRequestInBytes) {
  struct Case {
    std::string origin;
    std::string request;
    bool accepted;
  };
  // The euro sign takes three bytes in UTF-8, so 100 of them pass a limit of 256 characters but
  // not one of 256 bytes.
  std::string three_byte_chars;
  for (int i = 0; i < 100; ++i) three_byte_chars += "\u20ac";
  const Case cases[] = {
      {std::string(64, 'o'), std::string(256, 'r'), true},
      {std::string(65, 'o'), "r", false},
      {"o", std::string(257, 'r'), false},
      {"", "r", false},
      {"o", "", false},
      {"o", three_byte_chars, false},  // 100 characters, 300 bytes
  };
  for (const auto& c : cases) {
    const auto key = submission_key("p", c.origin, c.request);
    EXPECT_EQ(key.has_value(), c.accepted) << c.origin.size() << "/" << c.request.size();
    if (key) {
      // Three characters of prefix and 64 hex digits make 67, whatever the length of the parts.
      EXPECT_EQ(key->size(), 67u);
      // The search starts at 3 to step over "wr-", whose characters are not hex digits.
      EXPECT_EQ(key->find_first_not_of("0123456789abcdef", 3), std::string::npos);
    } else {
      EXPECT_EQ(key.error().kind, OrchErrorKind::NotAllowed);
      EXPECT_EQ(key.error().message, "a submission needs an origin and a bounded request key");
    }
  }
}

// The run is hashed in its tagged form. The first two cases share user, item and the text "t1" and
// differ only in the kind of run, yet their keys differ, so a task and an automation run with
// equal ids are kept apart.
TEST(WorkResolutionKey, HashesUserItemAndTaggedRun) {
  // b3sum of ["u1","w1",{"kind":"task","task":"t1"}]
  EXPECT_EQ(work_resolution_key("u1", "w1", TaskRunRef{.task = "t1"}),
            "wf-3d7293c0004a71beb0a18094b7b239b366393f39de6e1111b62bd898069ee1cb");
  // b3sum of ["u1","w1",{"kind":"automation","run":"t1"}]
  EXPECT_EQ(work_resolution_key("u1", "w1", AutomationRunRef{.run = "t1"}),
            "wf-902da5e16cf3427cebb57b425a30ee0db94c3da8adde356c0945922bd0f4d167");
  // b3sum of ["u\"1","w1",{"kind":"general","receipt":"wr-1"}]
  EXPECT_EQ(work_resolution_key("u\"1", "w1", GeneralRunRef{.receipt = "wr-1"}),
            "wf-99a7f6b154f5bd2ef3765e419badcd627e556580bbdf1fcaddd7c0651c08fcd5");
}

}  // namespace
}  // namespace qiv::orchestrate
