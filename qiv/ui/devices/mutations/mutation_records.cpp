/*
 * Builds and reads back the stored form of a device's numbered change. The counter text is parsed
 * to a number for the id, while the record keeps the text as sent, and the receipt goes into the
 * record through the same field table that later reads it out. Readers answer with none or an
 * empty text rather than an error, so callers decide what a damaged record means.
 */
#include "qiv/ui/devices/mutations/mutation_records.hpp"

#include <fmt/format.h>

#include "qiv/core/record.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/timestamp.hpp"

// One table serves both directions, so a renamed key changes what is written and also stops
// receipts already stored under the old key from being read.
template <>
struct qiv::rec::Form<qiv::ui::MutationReceipt> {
  using T = qiv::ui::MutationReceipt;
  static constexpr std::string_view name = "MutationReceipt";
  static constexpr auto fields =
      Table{optional("resourceId", &T::resource_id, omit_none), required("id", &T::id),
            required("status", &T::status), required("acceptedAt", &T::accepted_at), required("display", &T::display)};
};

namespace qiv::ui {

std::string mutation_id(std::string_view device, std::string_view epoch, std::uint64_t counter) {
  return fmt::format("{}:{}:{}", device, epoch, counter);
}

// This is the mutation id without its counter, so all changes of one device and epoch share a
// single high-water entry.
std::string highwater_id(std::string_view device, std::string_view epoch) { return fmt::format("{}:{}", device, epoch); }

std::optional<std::uint64_t> mutation_counter_read(std::string_view text) { return parse_u64_plus(text); }

Json receipt_json(const MutationReceipt& receipt) { return rec::write_value(receipt); }

// The reason a receipt did not read is dropped here; the caller learns only that there is none.
std::optional<MutationReceipt> receipt_read(const Json& value) {
  auto read = rec::read<MutationReceipt>(value);
  if (!read) return std::nullopt;
  return std::move(*read);
}

MutationReceipt receipt_accepted_now() {
  // Now is always within the years a date-time can be written in.
  auto at = format_rfc3339(Timestamp::now());
  return MutationReceipt{.resource_id = std::nullopt,
                         .id = new_uuid_v4(),
                         .status = std::string(kReceiptAccepted),
                         .accepted_at = at ? std::move(*at) : std::string(),
                         .display = "Accepted"};
}

Json mutation_record(std::string_view device, const MutationRequest& request, const MutationReceipt& receipt) {
  Json record = Json::object();
  record["device"] = std::string(device);
  record["epoch"] = request.epoch;
  record["counter"] = request.counter;
  record["operation"] = request.operation;
  record["target"] = request.target;
  record["inputDigest"] = request.input_digest;
  // The input is kept beside its digest, so the operation can be run again from the record alone.
  record["input"] = request.input;
  record["receipt"] = receipt_json(receipt);
  return record;
}

std::string record_text(const Json& record, std::string_view key) {
  if (!record.is_object()) return {};
  const auto it = record.find(key);
  // A missing member, one of another type and a stored empty text all give the same empty result.
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

MutationRefusal mutation_unavailable(std::string error) {
  return MutationRefusal{.kind = MutationRefusalKind::internal, .error = std::move(error)};
}

MutationRefusal mutation_refusal(MutationRefusalKind kind) { return MutationRefusal{.kind = kind, .error = {}}; }

}  // namespace qiv::ui
