// What a paired device's numbered changes keep: the mutation id and the
// high-water id they are stored under, the counter's reading, the receipt's
// JSON form and the stored `client_mutation` record.
//
//   mutation id   "<device>:<epoch>:<counter as a plain number>"  ("d1:e9:007" -> "d1:e9:7")
//   high-water id "<device>:<epoch>"
//   client_mutation            {device, epoch, counter, operation, target, inputDigest, input, receipt[, effect]}
//   client_mutation_highwater  {counter}: the counter text of the last change taken
//
// Both records are scoped by the device id. The record keeps the request's
// own counter text ("007", "+7"); only the id uses the number.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/ui/devices/client_services.hpp"

namespace qiv::ui {

inline constexpr std::string_view kClientMutationKind = "client_mutation";
inline constexpr std::string_view kClientMutationHighwaterKind = "client_mutation_highwater";
inline constexpr std::string_view kReceiptAccepted = "accepted";

std::string mutation_id(std::string_view device, std::string_view epoch, std::uint64_t counter);
std::string highwater_id(std::string_view device, std::string_view epoch);

// One optional leading "+", then one or more digits, fitting 64 bits.
std::optional<std::uint64_t> mutation_counter_read(std::string_view text);

// The receipt's JSON form: resourceId (only when set), id, status,
// acceptedAt, display.
Json receipt_json(const MutationReceipt& receipt);
// Needs id, status, acceptedAt and display as strings; resourceId may be
// missing or null; other keys are ignored.
std::optional<MutationReceipt> receipt_read(const Json& value);

// A new receipt: a random UUID, "accepted" now, "Accepted".
MutationReceipt receipt_accepted_now();

// The record a request is accepted with.
Json mutation_record(std::string_view device, const MutationRequest& request, const MutationReceipt& receipt);

// A text member of the record; empty when missing or not a string.
std::string record_text(const Json& record, std::string_view key);

// The refusal of a failure to keep or read a change.
MutationRefusal mutation_unavailable(std::string error);
MutationRefusal mutation_refusal(MutationRefusalKind kind);

}  // namespace qiv::ui
