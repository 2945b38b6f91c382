/*
 * Takes a start by hand from request to run in steps that can be repeated. begin_manual_start
 * stores the request as the automation's pending start, start_manual_run calls it and then admits
 * the run, acknowledge_manual_start swaps the pending record for a receipt, and
 * cancel_manual_start withdraws the request or returns the run that already exists. All four
 * derive the same run key and input digest from a request, so a repeat finds the earlier run. A
 * new start must name the run in the stored receipt as its previous one.
 */
#include "qiv/orchestrate/automation/manual_starts.hpp"

#include "qiv/orchestrate/records/execution_ids.hpp"
#include "qiv/orchestrate/automation/run_admission.hpp"
#include "qiv/orchestrate/records/orch_refuse.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/stored_runs.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {
namespace {

// Markers stored under the run key of a cancelled request, holding its digest, so that
// begin_manual_start refuses the request if it arrives again.
constexpr std::string_view kStartCancelledKind = "automation_start_cancelled";

// `run` is the key the run is stored under, known before the run exists; `digest` tells whether a
// run found there came from the same revision and inputs.
struct Keys {
  RunOrigin origin;
  std::string run;
  std::string digest;
};

// The run key comes from project, automation and origin, the digest also from the expected
// revision and the inputs. A request id reused with other inputs therefore reaches the same run
// but fails the digest comparison. `previous` enters neither.
std::expected<Keys, OrchError> keys_of(Orchestrator& orch, const ManualStart& request) {
  Keys keys{ManualOrigin{request.request}, {}, {}};
  QIV_TRY(run_origin_check_identity(keys.origin));
  keys.run = execution_id_digest(orch.project_id(), request.automation, keys.origin);
  keys.digest = execution_input_digest(request.automation, request.expected, keys.origin, request.inputs);
  return keys;
}

// Compared in written JSON form, the same form in which inputs are stored.
bool same_inputs(const ManualStart& a, const ManualStart& b) {
  return json_equal(rec::write_value(a.inputs), rec::write_value(b.inputs));
}

// Stricter than the digest: `previous` must match too.
bool same_start(const ManualStart& a, const ManualStart& b) {
  return a.previous == b.previous && a.automation == b.automation && a.expected == b.expected &&
         a.request == b.request && same_inputs(a, b);
}

template <typename F>
auto in_txn(Orchestrator& orch, F&& body) {
  return store::store_guarded_txn(orch.store(), orch.project_id(), std::forward<F>(body));
}

// Stored under the automation's id, so an automation holds one receipt and a new one takes the
// place of the old.
std::expected<void, OrchError> write_receipt(store::StoreTxn& tx, const std::string& automation,
                                             const StartReceipt& receipt) {
  return store_record(tx, kStartReceiptKind, automation, receipt, false);
}

}  // namespace

std::expected<Definition, OrchError> stored_definition_or(store::StoreTxn& tx, std::string_view automation,
                                                          std::string_view missing) {
  auto definition = QIV_TRY(stored_record<Definition>(tx, kDefinitionKind, automation));
  if (!definition) return orch_refused(missing);
  return std::move(*definition);
}

// Returns the start that now stands, which is not necessarily the one passed in: a start already
// pending comes back unchanged, and the caller has to compare the two.
std::expected<ManualStart, OrchError> begin_manual_start(Orchestrator& orch, const ManualStart& request) {
  const auto keys = QIV_TRY(keys_of(orch, request));
  return in_txn(orch, [&](store::StoreTxn& tx) -> std::expected<ManualStart, OrchError> {
    const auto definition = QIV_TRY(stored_definition_or(tx, request.automation, std::string(kRunUnavailable)));
    // Looked up before the revision is compared, so repeating a request whose run exists succeeds
    // even after the automation was edited, and leaves no new pending record.
    if (auto run = QIV_TRY(stored_record<Run>(tx, kRunKind, keys.run))) {
      if (run->input_digest != keys.digest) return orch_refused("this start request names another execution");
      return request;
    }
    if (auto pending = QIV_TRY(stored_record<ManualStart>(tx, kManualStartKind, request.automation))) {
      return std::move(*pending);
    }
    const std::string review = "review the current revision and use a new start request";
    if (definition.revision != request.expected) return orch_refused(review);
    // A request cancelled before its run existed stays refused; the user needs a new request id.
    if (QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kStartCancelledKind, keys.run)))) return orch_refused(review);
    const auto receipt = QIV_TRY(stored_record<StartReceipt>(tx, kStartReceiptKind, request.automation));
    // With a receipt for run r1, `previous` must be r1; without a receipt it must be absent. Of
    // two editors that both saw r1, the slower one is refused once a later run has its receipt.
    const bool follows = receipt ? request.previous == receipt->run : !request.previous;
    if (!follows) return orch_refused("another execution already started; reopen this automation to review its last run");
    const auto revision = QIV_TRY(automation_revision_check(tx, request.automation, request.expected));
    QIV_TRY(automation_inputs_check(revision, request.inputs));
    // Written last, so a request with a wrong revision or bad inputs never becomes pending.
    QIV_TRY(store_record(tx, kManualStartKind, request.automation, request, true));
    return request;
  });
}

// Spans several transactions, so state is read again after each step rather than carried over. The
// pending record is not removed here; acknowledging or cancelling does that.
std::expected<Run, OrchError> start_manual_run(Orchestrator& orch, const AuthorityServices& services,
                                               const ManualStart& request) {
  const auto pending = QIV_TRY(begin_manual_start(orch, request));
  if (!same_start(pending, request)) return orch_refused("another start is pending; recover it before starting again");
  const auto keys = QIV_TRY(keys_of(orch, request));
  // A repeated call returns the run admitted earlier, without preparing authority again.
  if (auto run = QIV_TRY(load_run_if_any(orch.store(), orch.project_id(), keys.run))) {
    if (run->input_digest != keys.digest) return orch_refused("this trigger identity already names another execution");
    return std::move(*run);
  }
  const auto context = QIV_TRY(load_start_context(orch.store(), orch.project_id(), request.automation));
  // The automation may have been saved since begin_manual_start committed. The refused start stays
  // pending until it is cancelled.
  if (context.definition.revision != request.expected) {
    return orch_refused("the automation changed; review its current revision");
  }
  auto prepared = QIV_TRY(prepare_authority(orch, services, context.current));
  prepared.value.id.clear();  // a start by hand runs under no activation
  PreparedStart start;
  start.origin = keys.origin;
  start.automation = request.automation;
  start.revision = request.expected;
  start.inputs = request.inputs;
  start.prepared = std::move(prepared);
  return QIV_TRY(admit_run(orch, start)).run;
}

// Needs the run to exist already. May be repeated: the returned receipt is built from the request
// and the run each time, whether or not anything is written.
std::expected<StartReceipt, OrchError> acknowledge_manual_start(Orchestrator& orch, const ManualStart& request) {
  const auto keys = QIV_TRY(keys_of(orch, request));
  return in_txn(orch, [&](store::StoreTxn& tx) -> std::expected<StartReceipt, OrchError> {
    const auto run = QIV_TRY(stored_record<Run>(tx, kRunKind, keys.run));
    if (!run) return orch_refused(std::string(kRunUnavailable));
    if (run->input_digest != keys.digest) return orch_refused("this start request names another execution");
    StartReceipt receipt{request, run->id, run->work};
    const auto pending = QIV_TRY(stored_record<ManualStart>(tx, kManualStartKind, request.automation));
    if (pending && same_start(*pending, request)) {
      // The receipt is written and the pending start deleted in one transaction, so the next start
      // finds the receipt in place once the pending record is gone.
      QIV_TRY(write_receipt(tx, request.automation, receipt));
      QIV_TRY(orch_store(store::store_tx_record_delete_scoped(tx, kManualStartKind, request.automation)));
    } else if (!QIV_TRY(stored_record<StartReceipt>(tx, kStartReceiptKind, request.automation))) {
      // Reached without a matching pending start, and only when no receipt exists. A late repeat
      // for r1 thus cannot replace the receipt of a newer r2, which would make the next start
      // follow the wrong run.
      QIV_TRY(write_receipt(tx, request.automation, receipt));
    }
    return receipt;
  });
}

// Gives no run when the start was withdrawn in time, or the run when it already exists; that run
// is not stopped here.
std::expected<std::optional<Run>, OrchError> cancel_manual_start(Orchestrator& orch, const ManualStart& request) {
  const auto keys = QIV_TRY(keys_of(orch, request));
  return in_txn(orch, [&](store::StoreTxn& tx) -> std::expected<std::optional<Run>, OrchError> {
    QIV_TRY(stored_definition_or(tx, request.automation, std::string(kRunUnavailable)));
    const auto pending = QIV_TRY(stored_record<ManualStart>(tx, kManualStartKind, request.automation));
    if (pending) {
      // `previous` is left out of this comparison, so a request that differs only there can still
      // cancel the pending start.
      if (pending->request != request.request || pending->expected != request.expected || !same_inputs(*pending, request)) {
        return orch_refused("this start request names another execution");
      }
      QIV_TRY(orch_store(store::store_tx_record_delete_scoped(tx, kManualStartKind, request.automation)));
    }
    auto run = QIV_TRY(stored_record<Run>(tx, kRunKind, keys.run));
    if (!run) {
      const auto marker = QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kStartCancelledKind, keys.run)));
      // The marker is written even when nothing was pending, so a cancel that overtakes its own
      // start still blocks it.
      if (!marker) {
        const Json value = Json::object({{"digest", keys.digest}});
        QIV_TRY(orch_store(store::store_tx_record_insert(tx, kStartCancelledKind, keys.run, value)));
        return std::nullopt;
      }
      const auto digest = marker->find("digest");
      // A repeated cancel with the same digest succeeds again without writing.
      if (digest != marker->end() && digest->is_string() && *digest == keys.digest) return std::nullopt;
      return orch_refused("this start request names another execution");
    }
    if (run->input_digest != keys.digest) return orch_refused("this start request names another execution");
    const bool acknowledged = QIV_TRY(stored_record<StartReceipt>(tx, kStartReceiptKind, request.automation)).has_value();
    // The run exists, so this settles the start as an acknowledgement would: the next start must
    // follow this run. With nothing pending, a receipt already stored is kept.
    if (pending || !acknowledged) {
      ManualStart started = pending ? *pending : request;
      // Nothing stored confirms the request's `previous` in this case, so the receipt carries
      // none.
      if (!pending) started.previous.reset();
      QIV_TRY(write_receipt(tx, request.automation, StartReceipt{std::move(started), run->id, run->work}));
    }
    return run;
  });
}

// Definition and summary are read in one transaction, so both describe the same state of the
// automation.
std::expected<AutomationSummary, OrchError> load_start_context(store::Store& store, std::string_view project,
                                                             std::string_view automation) {
  return store::store_guarded_txn(store, project, [&](store::StoreTxn& tx) -> std::expected<AutomationSummary, OrchError> {
    const auto definition = QIV_TRY(stored_definition_or(tx, automation, "the automation is unavailable"));
    return automation_summary_read(tx, definition);
  });
}

}  // namespace qiv::orchestrate
