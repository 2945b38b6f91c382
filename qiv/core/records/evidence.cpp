#include "qiv/core/records/evidence.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace qiv {
namespace {

// The double whose shortest text has the digits of the float's shortest
// text, so that the fixed float rule prints "0.3" for 0.3f, not
// "0.30000001192092896".
double widened_shortest(float v) {
  char buffer[32];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, v);
  double out = 0;
  std::from_chars(buffer, written.ptr, out);
  return out;
}

}  // namespace
}  // namespace qiv

namespace qiv::rec::detail {

bool Codec<float, Float32Form>::read(const Json& in, float& out, ReadContext& cx) {
  switch (in.type()) {
    case Json::value_t::number_unsigned:
      out = static_cast<float>(in.get<std::uint64_t>());
      return true;
    case Json::value_t::number_integer:
      out = static_cast<float>(in.get<std::int64_t>());
      return true;
    case Json::value_t::number_float: {
      // A number beyond the float's range would become an infinity, which is
      // written as null and could never be read back: refuse it here.
      const double d = in.get<double>();
      if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
        return fail(cx, "invalid value: " + describe_json(in) + ", expected f32");
      out = static_cast<float>(d);
      return true;
    }
    default:
      return fail_type(cx, in, "f32");
  }
}

bool Codec<float, Float32Form>::write(float v, Json& out, WriteContext& w) {
  if (!std::isfinite(v)) return fail_not_finite(w, v);
  set_double(out, widened_shortest(v));
  return true;
}

bool Codec<float, Float32Form>::append(float v, std::string& out, WriteContext& w) {
  if (!std::isfinite(v)) return fail_not_finite(w, v);
  append_json_float(out, widened_shortest(v));
  return true;
}

}  // namespace qiv::rec::detail

namespace qiv {

EvidenceCard EvidenceCard::make(std::string invocation, std::string action, bool ok, std::string summary) {
  EvidenceCard card;
  card.invocation = std::move(invocation);
  card.action = std::move(action);
  card.ok = ok;
  card.summary = std::move(summary);
  card.created_at = Timestamp::now();
  return card;
}

std::expected<void, rec::WriteError> EvidenceCard::write_json(std::string& sink) const {
  return rec::try_append_text(sink, *this);
}

std::expected<EvidenceCard, rec::ReadError> EvidenceCard::read_json(std::string_view text) {
  return rec::read_text<EvidenceCard>(text);
}

}  // namespace qiv
