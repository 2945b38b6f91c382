// The evidence card: the short, reusable account of one invocation (which
// call, whether it worked, a one-line summary, what it named and produced,
// how far it can be trusted) and the text that identifies the call, so that
// a later identical call finds it. The store keeps one card per project and
// invocation and looks cards up by call_digest.
//
// JSON (compact, keys in this order, none ever left out):
//   {"invocation":"…","action":"files.read","ok":true,"summary":"…","identifiers":[],
//    "produced":[],"confidence":0.3,"call_digest":"files.read|…","created_at":"…"}
// identifiers and produced read as [] when missing; every other key is
// required. confidence is a 32-bit float: any JSON number within the
// float's range reads (1 reads as 1.0; 1e39 is refused, since it could only
// be written back as null); it is written as the shortest decimal that reads
// back to the same 32-bit value, whole values as "1.0", and as null when not
// finite (which the reader refuses). The array form must hold all nine
// elements.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/timestamp.hpp"

namespace qiv {

struct EvidenceCard {
  std::string invocation;
  std::string action;
  bool ok = false;
  std::string summary;                   // "failed: <error>" for a failed call
  std::vector<std::string> identifiers;  // ids the result names, in the order found
  std::vector<std::string> produced;     // artifact ids
  float confidence = 1.0F;               // 1.0 for a successful call, 0.3 for a failed one
  std::string call_digest;               // action name, "|", canonical text of the input
  Timestamp created_at;

  // A new card made now (UTC): no identifiers or produced ids, confidence
  // 1.0, empty call_digest.
  static EvidenceCard make(std::string invocation, std::string action, bool ok, std::string summary);

  // The card with that list in place of its own; every other field kept.
  EvidenceCard with_identifiers(std::vector<std::string> list) && {
    identifiers = std::move(list);
    return std::move(*this);
  }
  EvidenceCard with_produced(std::vector<std::string> list) && {
    produced = std::move(list);
    return std::move(*this);
  }

  // Appends the compact JSON text; fails only on an unwritable created_at,
  // leaving the sink as it was.
  [[nodiscard]] std::expected<void, rec::WriteError> write_json(std::string& sink) const;
  [[nodiscard]] static std::expected<EvidenceCard, rec::ReadError> read_json(std::string_view text);
};

// Form override for a 32-bit float field (see the top of this file).
struct Float32Form {};

}  // namespace qiv

// The record kit has no 32-bit float; this adds one as a form override.
template <>
struct qiv::rec::detail::Codec<float, qiv::Float32Form> {
  static constexpr bool can_fail = true;  // NaN and infinities have no JSON form
  static bool read(const Json& in, float& out, ReadContext& cx);
  static bool write(float v, Json& out, WriteContext& w);
  static bool append(float v, std::string& out, WriteContext& w);
  static bool equal(float a, float b) { return a == b; }
};

template <>
struct qiv::rec::Form<qiv::EvidenceCard> {
  static constexpr std::string_view name = "EvidenceCard";
  static constexpr auto fields = Table{
      required("invocation", &EvidenceCard::invocation),
      required("action", &EvidenceCard::action),
      required("ok", &EvidenceCard::ok),
      required("summary", &EvidenceCard::summary),
      defaulted("identifiers", &EvidenceCard::identifiers, always),
      defaulted("produced", &EvidenceCard::produced, always),
      required<Float32Form>("confidence", &EvidenceCard::confidence),
      required("call_digest", &EvidenceCard::call_digest),
      required("created_at", &EvidenceCard::created_at)};
};
