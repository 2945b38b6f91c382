#include "qiv/store/json_text.hpp"

#include <cmath>

#include "qiv/core/timestamp.hpp"

namespace qiv::store {
namespace {

bool all_finite(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& item : value) {
        if (!all_finite(item)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

std::expected<std::string, StoreError> encode_json_text(const Json& value) {
  if (!all_finite(value)) return std::unexpected(json_error("a float that is not finite cannot be written"));
  return print_json(value);
}

std::expected<Json, StoreError> decode_json_text(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(json_error(parsed.error().message));
  return std::move(*parsed);
}

std::string store_time_text() {
  auto text = format_rfc3339(Timestamp::now());
  return text ? std::move(*text) : std::string();
}

}  // namespace qiv::store
