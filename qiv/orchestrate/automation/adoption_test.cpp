/*
 * Tests saving an automation whose one step stands in for an existing schedule. Most tests store a
 * schedule, pass its id through save_automation with the fixed draft below, and compare either the
 * stored records or the exact refusal text. Together they pin which task policies the saved
 * revision carries, which schedules are refused, and how a schedule whose version has moved can
 * still be adopted. The retry test skips the save and asks legacy_policies_from_schedule directly.
 */
#include "qiv/orchestrate/automation/adoption.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "qiv/core/time_zone.hpp"
#include "qiv/orchestrate/automation/saving.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/schedules/schedule_store.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {
namespace {

// The id of the single step comes back as "step" in the revision's legacy record, so renaming it
// here also changes the text expected in the first test.
constexpr std::string_view kAdoptedDraft = R"({"name":"Adopted","trigger":{"kind":"manual"},"inputs":[],
    "steps":[{"id":"legacy-work","name":"Work","action":{"kind":"agent","target":{"kind":"agent","name":"writer"},"prompt":"go"}}]})";

class Adoption : public testing::OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    ASSERT_TRUE(store::store_project_put(*store_, testing::project_named("p1")));
    orch_ = open();
  }

  // An agent schedule of "writer", changed by `edit` before it is stored.
  std::string schedule(const std::string& id, const std::function<void(ScheduleRecord&)>& edit = {}) {
    // The defaults describe a schedule that can be adopted. The edit runs last, so a case can
    // override a single field and leave the rest valid.
    ScheduleRecord s;
    s.id = id;
    s.project = "p1";
    s.agent = "writer";
    s.task.objective = "report";
    s.task.after = {"t-0"};
    s.when.every_minutes = 60;
    s.says = "every 60 minutes";
    s.next_ms = 1'700'002'800'000;
    // Two retries after a first attempt give the max_attempts of 3 expected in the saved revision.
    s.retries = 2;
    if (edit) edit(s);
    EXPECT_TRUE(store_create_schedule_tx(*store_, "p1", s));
    return id;
  }

  // Without an automation and revision the save makes a new automation. Passing both saves a
  // further revision of an existing one, where the number is the revision the caller believes is
  // current.
  std::expected<SaveReceipt, OrchError> adopt(const std::string& key, const std::string& schedule,
                                              std::uint64_t expected = 0, std::optional<std::string> config = {},
                                              std::optional<std::string> automation = {},
                                              std::optional<std::uint64_t> revision = {}) {
    SaveRequest request;
    request.request = key;
    request.automation = std::move(automation);
    request.expected = revision;
    request.draft = testing::parse_and_read<Draft>(kAdoptedDraft);
    request.legacy = LegacyAdoption{schedule, expected, std::move(config)};
    return save_automation(*orch_, std::move(request));
  }

  // Folds both outcomes into one string, so a single comparison checks success or the exact
  // message, and an unexpected result prints its reason.
  std::string refusal(std::expected<SaveReceipt, OrchError> saved) {
    return saved ? "saved" : saved.error().message;
  }

  // An absent record gives nullopt. A store error or a record that doesn't read as T makes value()
  // throw, which fails the test instead of looking like absence.
  template <typename T>
  std::optional<T> get(std::string_view kind, std::string_view id) {
    auto value = store::store_record_get(*store_, kind, id).value();
    if (!value) return std::nullopt;
    return read_record_as<T>(*value).value();
  }

  // Keeps the zone at UTC for as long as the fixture lives, so schedule times don't depend on the
  // machine running the test.
  tz::ScopedComputerZone computer_{*tz::find_zone("UTC")};
  std::shared_ptr<Orchestrator> orch_;
};

TEST_F(Adoption, TheSavedRevisionCarriesTheSchedulesTaskPolicies) {
  const auto id = schedule("s-00000001");
  auto saved = adopt("k1", id);
  ASSERT_TRUE(saved) << saved.error().message;
  const auto revision = get<Revision>(kRevisionKind, revision_record_id(saved->automation, 1));
  ASSERT_TRUE(revision && revision->legacy);
  const auto stored = get<ScheduleRecord>(kScheduleKind, id);
  // Comparing the whole text makes an added, dropped or renamed field fail here. The version and
  // digest are taken from the stored schedule, while the policies are spelled out: after is
  // copied, the unset budget, work and report_to are null, and 2 retries become 3 attempts.
  EXPECT_EQ(rec::write_text(*revision->legacy),
            R"({"schedule":"s-00000001","source_version":)" + std::to_string(stored->version) +
                R"(,"source_digest":")" + schedule_definition_digest(*stored) +
                R"(","step":"legacy-work","after":["t-0"],"budget":null,"rules":[],"work":null,"report_to":null,)"
                R"("max_attempts":3,"retry_delay_ms":300000})");
  // Only the prefix is compared, which pins the form of the digest without pinning the hash
  // itself.
  EXPECT_EQ(revision->digest.substr(0, 3), "v2:");
  // The link is kept on the definition, which names the schedule it adopted.
  EXPECT_EQ(get<Definition>(kDefinitionKind, saved->automation)->schedule, id);
  // The schedule itself is untouched.
  EXPECT_EQ(rec::write_text(*get<ScheduleRecord>(kScheduleKind, id)), rec::write_text(*stored));
  EXPECT_EQ(save_request_digest(std::nullopt, std::nullopt, testing::parse_and_read<Draft>(kAdoptedDraft),
                                LegacyAdoption{id, 0, std::nullopt})
                .substr(0, 3),
            "v2:");
  // A second automation cannot adopt it too; the first may again.
  EXPECT_EQ(refusal(adopt("k2", id)), "the schedule changed or already has an automation; reload before saving");
  // This save expects revision 1 and produces revision 2. The next one therefore passes 2, so that
  // its refusal comes from naming a different schedule and not from an outdated revision number.
  EXPECT_EQ(refusal(adopt("k3", id, 0, std::nullopt, saved->automation, 1)), "saved");
  EXPECT_EQ(refusal(adopt("k4", schedule("s-00000002"), 0, std::nullopt, saved->automation, 2)),
            "the schedule changed or already has an automation; reload before saving");
}

TEST_F(Adoption, SchedulesThatCannotBeAdopted) {
  // Each edit changes one field of an otherwise adoptable schedule, so the refusal can only come
  // from that field.
  const std::vector<std::pair<std::function<void(ScheduleRecord&)>, std::string>> cases = {
      {[](ScheduleRecord& s) { s.target = "a-other"; }, "this schedule already runs an automation"},
      {[](ScheduleRecord& s) { s.task.item = "w-1"; },
       "this schedule shares a board item; use its existing controls to preserve that grouping"},
      {[](ScheduleRecord& s) { s.task.report_to = "c-gone"; }, "the result conversation is unavailable in this project"},
      {[](ScheduleRecord& s) { s.task.rules = {RuleBinding{"house", std::nullopt, RuleScope{}}}; },
       "the rule set house is unavailable"},
  };
  // The counter gives every case its own schedule id and request key, so no case meets the records
  // of an earlier one.
  int n = 0;
  for (const auto& [edit, message] : cases) {
    const auto id = schedule("s-" + std::to_string(++n), edit);
    EXPECT_EQ(refusal(adopt("k" + std::to_string(n), id)), message);
  }
  EXPECT_EQ(refusal(adopt("k-none", "s-none")), "the schedule is unavailable");
}

TEST_F(Adoption, AMovedVersionNeedsTheReviewedPolicies) {
  const auto id = schedule("s-00000001");
  auto moved = *get<ScheduleRecord>(kScheduleKind, id);
  // Only the version moves and the policies stay as they were. All three saves below expect the
  // version before this step, so the outcome depends on the digest alone.
  moved.version += 1;
  ASSERT_TRUE(store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) {
    return store_record(tx, kScheduleKind, id, moved, false);
  }));
  // With no digest an outdated version is refused, and a digest of something else doesn't help.
  // The digest of the stored definition shows that the caller reviewed these very policies, and
  // the save goes through despite the version.
  EXPECT_EQ(refusal(adopt("k1", id, moved.version - 1)), "the schedule changed; review it before saving");
  EXPECT_EQ(refusal(adopt("k2", id, moved.version - 1, "v1:other")), "the schedule changed; review it before saving");
  EXPECT_EQ(refusal(adopt("k3", id, moved.version - 1, schedule_definition_digest(moved))), "saved");
}

TEST_F(Adoption, RetriesBecomeAttemptsWithoutOverflow) {
  // Attempts are retries plus one, held at the type's maximum: 0 gives 1, while 4294967295 stays
  // as it is, because adding one would wrap round to 0.
  for (const auto& [retries, attempts] :
       std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 1}, {std::numeric_limits<std::uint32_t>::max(),
                                                                    std::numeric_limits<std::uint32_t>::max()}}) {
    const auto id = schedule("s-" + std::to_string(retries), [r = retries](ScheduleRecord& s) { s.retries = r; });
    // Asking for the policies directly leaves out the save, so the number is checked before it is
    // written to a revision.
    auto prepared = legacy_policies_from_schedule(*store_, "p1", LegacyAdoption{id, 0, std::nullopt});
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_EQ(prepared->policies.max_attempts, attempts);
  }
}

}  // namespace
}  // namespace qiv::orchestrate
