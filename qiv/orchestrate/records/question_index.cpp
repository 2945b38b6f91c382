#include "qiv/orchestrate/records/question_index.hpp"

#include <array>
#include <utility>

#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {

namespace {

constexpr std::size_t kQuestionIdMaxBytes = 128;

// Every unfinished run of the store, read whole before anyone looks at one:
// one that does not read fails the whole listing.
std::expected<std::vector<Run>, OrchError> unfinished_runs(store::Store& store) {
  static const std::vector<std::string> kLivePhases = {"pending", "running", "waiting_approval"};
  const auto values = QIV_TRY(orch_store(store::store_record_find_by_field(store, kRunKind, "phase", kLivePhases,
                                                                          "updated_ms", 0)));
  std::vector<Run> runs;
  runs.reserve(values.size());
  for (const auto& value : values) runs.push_back(QIV_TRY(read_record_as<Run>(value)));
  return runs;
}

}  // namespace

RunQuestion* run_question_find(Run& run, std::string_view id, const std::string* digest) {
  auto matches = [&](const RunQuestion& q) { return q.id == id && (!digest || q.digest == *digest); };
  for (auto& step : run.steps)
    if (step.question && matches(*step.question)) return &*step.question;
  // By the question's own id, not the key it is kept under.
  for (auto& [key, question] : run.questions)
    if (matches(question)) return &question;
  return nullptr;
}

bool is_question_id(std::string_view id) {
  return id.size() >= 3 && id.size() <= kQuestionIdMaxBytes && id.starts_with("aq-");
}

std::expected<void, OrchError> question_index_record(store::StoreTxn& tx, const QuestionIndex& entry) {
  const auto stored = QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kQuestionIndexKind, entry.question)));
  if (!stored) return store_record(tx, kQuestionIndexKind, entry.question, entry, true);
  // An entry that does not read is a broken record, not another identity.
  const auto existing = QIV_TRY(read_record_as<QuestionIndex>(*stored));
  if (existing != entry) return std::unexpected(orch_refusal("the retained approval changed identity"));
  return {};
}

std::expected<std::optional<FoundQuestion>, OrchError> question_index_lookup(store::Store& store,
                                                                             std::string_view id) {
  if (!is_question_id(id)) return std::nullopt;

  const auto stored = QIV_TRY(orch_store(store::store_record_get(store, kQuestionIndexKind, id)));
  if (stored) {
    const auto entry = QIV_TRY(read_record_as<QuestionIndex>(*stored));
    const auto run_value = QIV_TRY(orch_store(store::store_record_get(store, kRunKind, entry.run)));
    if (!run_value) return std::unexpected(orch_refusal("the retained approval's execution is unavailable"));
    auto run = QIV_TRY(read_record_as<Run>(*run_value));
    if (run.project != entry.project || entry.question != id)
      return std::unexpected(orch_refusal("the retained approval changed ownership"));
    // Through an entry a finished run is still found: its phase is not looked at.
    const RunQuestion* question = run_question_find(run, id, &entry.digest);
    if (!question) return std::unexpected(orch_refusal("the retained approval changed identity"));
    RunQuestion copy = *question;
    return FoundQuestion{std::move(run), std::move(copy)};
  }

  auto runs = QIV_TRY(unfinished_runs(store));
  for (auto& run : runs) {
    if (const RunQuestion* question = run_question_find(run, id, nullptr)) {
      RunQuestion copy = *question;
      return FoundQuestion{std::move(run), std::move(copy)};
    }
  }
  return std::nullopt;
}

}  // namespace qiv::orchestrate
