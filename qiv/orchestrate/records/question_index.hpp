// The question index: how an automation run's approval question ("aq-...")
// is found again from its id alone, when the person answers it later.
//
// An entry is a record of kind "automation_question_index" keyed by the
// question's id, written inside the transaction that puts the question into
// its run and never changed or removed:
//
//   {"project":"p1","run":"ar-1","question":"aq-...","digest":"v1:..."}
//
// Read from that object (all four members strings, other members ignored) or
// from an array of exactly four strings in that order.
//
//   QIV_TRY(question_index_record(tx, QuestionIndex{project, run.id, q.id, q.digest}));
//   auto found = QIV_TRY(question_index_lookup(store, id));   // none, or {run, question}
//
// A lookup through an entry checks the run's project against the entry's,
// but not against the caller's: a caller that answers by id on behalf of a
// project must compare found->run.project itself. The scan for a question
// without an entry compares neither project nor digest.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

inline constexpr std::string_view kQuestionIndexKind = "automation_question_index";

struct QuestionIndex {
  std::string project;
  std::string run;
  std::string question;
  std::string digest;

  friend bool operator==(const QuestionIndex&, const QuestionIndex&) = default;
};

// Whether the text has the form of a question id: "aq-" first, 3 to 128
// bytes in all.
bool is_question_id(std::string_view id);

// Writes the entry inside the run's transaction, under the transaction's
// scope. An entry already stored for the question must equal it (the write
// then changes nothing); a different one refuses with "the retained approval
// changed identity", and one that does not read is a JSON failure.
[[nodiscard]] std::expected<void, OrchError> question_index_record(store::StoreTxn& tx, const QuestionIndex& entry);

// The run's question with that id (and digest, when given): the steps'
// questions first, in order, then the run's own map, in key order, matched
// by the question's id rather than its key. Null when none matches.
RunQuestion* run_question_find(Run& run, std::string_view id, const std::string* digest);

struct FoundQuestion {
  Run run;
  RunQuestion question;
};

// The run and question the id names: through its entry when there is one,
// else by a scan of the unfinished runs. None for an id not of the question
// form (the store is not read) or a question nobody holds.
[[nodiscard]] std::expected<std::optional<FoundQuestion>, OrchError> question_index_lookup(store::Store& store,
                                                                                         std::string_view id);

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::QuestionIndex> {
  using T = qiv::orchestrate::QuestionIndex;
  static constexpr std::string_view name = "QuestionIndex";
  static constexpr auto fields = Table{required("project", &T::project), required("run", &T::run),
                                       required("question", &T::question), required("digest", &T::digest)};
};
