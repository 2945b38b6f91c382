/*
 * Takes one numbered change from a device to a stored receipt. The entry function validates the
 * request, then holds the host's lock while `apply_locked` looks for an earlier record, applies
 * the counter rules and stores an accepted record. New and repeated changes meet in
 * `run_and_finish`, which runs the operation and writes its outcome over that record. The resume
 * pass rebuilds requests from stored records and sends them the same way.
 */
#include "qiv/ui/devices/mutations/mutation_apply.hpp"

#include <thread>
#include <vector>

#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/devices/mutations/mutation_ops.hpp"
#include "qiv/ui/devices/mutations/mutation_records.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::ui {
namespace {

constexpr std::string_view kApplyLogTarget = "qiv_ui::host";

// Gives a value when the step must fail, as the same kind of refusal a store error becomes, so
// callers return it unchanged. Without a hook or an error text the step goes on.
std::optional<MutationRefusal> injected(const MutationServices& services, std::string_view step) {
  if (!services.fail_at) return std::nullopt;
  if (auto error = services.fail_at(step)) return mutation_unavailable(std::move(*error));
  return std::nullopt;
}

std::expected<std::optional<Json>, MutationRefusal> stored_mutation(Host& host, std::string_view id) {
  auto got = store::store_record_get(host.store(), kClientMutationKind, id);
  if (!got) return std::unexpected(mutation_unavailable(got.error().full_text()));
  return std::move(*got);
}

std::optional<MutationReceipt> stored_receipt(const Json& record) {
  if (!record.is_object() || !record.contains("receipt")) return std::nullopt;
  return receipt_read(record["receipt"]);
}

// Steps 10 and 11: the operation, then its outcome in the receipt.
std::expected<MutationReceipt, MutationRefusal> run_and_finish(Host& host, std::string_view device,
                                                               const std::string& id, const MutationRequest& request,
                                                               Json record, const Prechecked& prechecked,
                                                               const MutationServices& services,
                                                               std::stop_token stop) {
  // The put at the end replaces the stored record whole, so anything the operation noted in it,
  // such as its `effect`, has to be in this `record` by then.
  const MutationRun run{host, services, std::string(device), id, request, record, stop};
  auto outcome = client_mutation_run_operation(run, prechecked);
  if (!outcome) return std::unexpected(std::move(outcome).error());
  auto receipt = stored_receipt(record);
  if (!receipt) return std::unexpected(mutation_unavailable("the stored receipt does not read"));
  // The acceptance time read from the record stays. The outcome may itself be "accepted", as for a
  // message to a busy chat; a resend or resume pass then runs the operation again.
  receipt->status = outcome->status;
  receipt->display = outcome->display;
  receipt->resource_id = outcome->resource_id;
  record["receipt"] = receipt_json(*receipt);
  // By now the operation has run while the stored receipt still says "accepted". A failure here or
  // in the put makes a later attempt run it again, so operations must recognise what they did
  // under the same id.
  if (auto failed = injected(services, "finish")) return std::unexpected(std::move(*failed));
  if (auto put = store::store_record_put(host.store(), kClientMutationKind, id, device, record); !put) {
    return std::unexpected(mutation_unavailable(put.error().full_text()));
  }
  return std::move(*receipt);
}

std::expected<MutationReceipt, MutationRefusal> apply_locked(Host& host, std::string_view device,
                                                             const MutationRequest& request,
                                                             const MutationServices& services, std::stop_token stop) {
  const auto counter = mutation_counter_read(request.counter);
  if (!counter) return std::unexpected(mutation_refusal(MutationRefusalKind::invalid_counter));
  // The id is built from the number and not the text, so "002" and "2" find the same record.
  const std::string id = mutation_id(device, request.epoch, *counter);
  auto existing = QIV_TRY(stored_mutation(host, id));
  if (existing) {
    const Json& record = *existing;
    // The same counter must mean the same change: another operation, target or digest is a
    // conflict, as is a record without these as strings. The digest stands for the input.
    if (!record.is_object() || !record.contains("operation") || !record["operation"].is_string() ||
        !record.contains("target") || !record["target"].is_string() || !record.contains("inputDigest") ||
        !record["inputDigest"].is_string() || record["operation"] != request.operation ||
        record["target"] != request.target || record["inputDigest"] != request.input_digest) {
      return std::unexpected(mutation_refusal(MutationRefusalKind::counter_conflict));
    }
    auto receipt = stored_receipt(record);
    if (!receipt) return std::unexpected(mutation_unavailable("the stored receipt does not read"));
    if (receipt->status != kReceiptAccepted) return std::move(*receipt);
    // The pre-checks are passed over, as the change was already accepted, so operations get an
    // empty `Prechecked` on this path.
    return run_and_finish(host, device, id, request, std::move(*existing), Prechecked{}, services, stop);
  }

  auto prechecked = QIV_TRY(client_mutation_precheck(host, services, request, stop));
  auto highwater = client_mutation_highwater_get(host.store(), device, request.epoch);
  if (!highwater) return std::unexpected(mutation_unavailable(highwater.error().full_text()));
  // The last change taken must have settled first. This comes ahead of the counter comparisons, so
  // while it is "accepted" a stale counter gets `counter_gap` too. A missing record or unreadable
  // receipt does not hold the device up.
  if (*highwater > 0) {
    auto last = QIV_TRY(stored_mutation(host, mutation_id(device, request.epoch, *highwater)));
    if (last) {
      auto receipt = stored_receipt(*last);
      if (receipt && receipt->status == kReceiptAccepted) {
        return std::unexpected(mutation_refusal(MutationRefusalKind::counter_gap));
      }
    }
  }
  // With the mark at 1, counter 0 is already applied, 3 leaves a gap and 2 goes on. At the largest
  // 64-bit mark this test has returned, so the `+ 1` below is not reached with a value that wraps.
  if (*counter <= *highwater) return std::unexpected(mutation_refusal(MutationRefusalKind::already_applied));
  if (*counter != *highwater + 1) return std::unexpected(mutation_refusal(MutationRefusalKind::counter_gap));

  const MutationReceipt accepted = receipt_accepted_now();
  Json record = mutation_record(device, request, accepted);
  // A mark without its record would answer a resend with `already_applied` instead of a receipt,
  // and a record without its mark would turn the next counter into a gap.
  const std::vector<store::RecordPut> puts{
      {std::string(kClientMutationKind), id, std::string(device), record},
      {std::string(kClientMutationHighwaterKind), highwater_id(device, request.epoch), std::string(device),
       Json{{"counter", request.counter}}},
  };
  if (auto put = store::store_record_put_many(host.store(), puts); !put) {
    return std::unexpected(mutation_unavailable(put.error().full_text()));
  }
  if (auto failed = injected(services, "accepted")) return std::unexpected(std::move(*failed));
  return run_and_finish(host, device, id, request, std::move(record), prechecked, services, stop);
}

}  // namespace

std::expected<MutationReceipt, MutationRefusal> client_mutation_apply(Host& host, std::string_view device,
                                                                      const MutationRequest& request,
                                                                      const MutationServices& services,
                                                                      std::stop_token stop) {
  if (!client_mutation_validate(request, host)) {
    return std::unexpected(mutation_refusal(MutationRefusalKind::unsupported_operation));
  }
  // `held` lives until `apply_locked` has returned, so the lock covers the operation and the final
  // write. Validation stays ahead of it and does not wait for another device's change.
  auto held = host.client_mutation_lock().acquire(stop);
  if (!held) return std::unexpected(mutation_unavailable(std::string(kCallStopped)));
  return apply_locked(host, device, request, services, stop);
}

std::expected<std::uint64_t, UiError> client_mutation_highwater_get(store::Store& store, std::string_view device,
                                                                    std::string_view epoch) {
  auto got = store::store_record_get(store, kClientMutationHighwaterKind, highwater_id(device, epoch));
  if (!got) return std::unexpected(ui_error(std::move(got).error()));
  if (!*got || !(*got)->is_object()) return 0;
  const auto counter = (*got)->find("counter");
  if (counter == (*got)->end() || !counter->is_string()) return 0;
  return mutation_counter_read(counter->get_ref<const std::string&>()).value_or(0);
}

std::expected<void, UiError> client_mutation_resume(Host& host, const MutationServices& services,
                                                    std::stop_token stop) {
  auto records = store::store_record_list(host.store(), kClientMutationKind);
  if (!records) return std::unexpected(ui_error(std::move(records).error()));
  for (const Json& record : *records) {
    // A stopped pass still succeeds; the records not reached stay "accepted" for a later one.
    if (stop.stop_requested()) return {};
    if (!record.is_object()) continue;
    const auto receipt = record.find("receipt");
    if (receipt == record.end() || !receipt->is_object() || receipt->value("status", Json()) != kReceiptAccepted) {
      continue;
    }
    const auto device = record.find("device");
    if (device == record.end() || !device->is_string()) continue;
    // The digest is taken over from the record, not computed from the input, so the comparison in
    // `apply_locked` matches and the change runs again instead of being a conflict.
    MutationRequest request{.epoch = record_text(record, "epoch"),
                            .counter = {},
                            .operation = record_text(record, "operation"),
                            .target = record_text(record, "target"),
                            .input_digest = record_text(record, "inputDigest"),
                            .input = record.value("input", Json())};
    // The record keeps the counter as sent, so one leading plus is dropped first: "+2" becomes
    // "2".
    std::string counter = record_text(record, "counter");
    if (counter.starts_with('+')) counter.erase(0, 1);
    auto normal = decimal_counter_normalize(counter);
    if (!normal) {
      // One damaged record must not leave every other device's changes
      // unfinished.
      log::warn(kApplyLogTarget, "skipping a client change whose counter does not read",
                {{"id", device->get<std::string>() + ":" + request.epoch + ":" + record_text(record, "counter")},
                 {"error", normal.error()}});
      continue;
    }
    request.counter = std::move(*normal);
    (void)client_mutation_apply(host, device->get<std::string>(), request, services, stop);
  }
  return {};
}

ClientServices client_mutation_services(MutationServices services) {
  // The lambdas share one constant copy, which lives as long as either of them does, however often
  // the slots are copied.
  auto shared = std::make_shared<const MutationServices>(std::move(services));
  ClientServices out;
  out.mutation_submit = [shared](Host& host, std::string_view device, const MutationRequest& request,
                                 std::stop_token stop) {
    return client_mutation_apply(host, device, request, *shared, std::move(stop));
  };
  out.mutation_highwater_read = [](store::Store& store, std::string_view device, std::string_view epoch) {
    return client_mutation_highwater_get(store, device, epoch);
  };
  out.mutation_resume = [shared](Host& host, std::stop_token stop) {
    return client_mutation_resume(host, *shared, std::move(stop));
  };
  return out;
}

}  // namespace qiv::ui
