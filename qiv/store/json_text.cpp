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

std::string time_order_sql(std::string_view column) {
  const std::string c(column);
  // The zone is "Z" or "+hh:mm"/"-hh:mm"; the fraction, when there is one,
  // stands between the seconds and the zone. The whole seconds are read
  // without the fraction, since SQLite rounds a fraction to milliseconds.
  // As the program's reader does, any one byte separates the date from the
  // time and "z" is "Z" (SQLite reads neither a "t" nor a "z"), and a leap
  // second (":60", which SQLite does not read) is the last instant of the
  // second before it.
  const std::string zone_length = "CASE WHEN upper(substr(" + c + ",-1))='Z' THEN 1 ELSE 6 END";
  const std::string leap = "substr(" + c + ",18,2)='60'";
  const std::string seconds = "CAST(strftime('%s',substr(" + c + ",1,10)||'T'||substr(" + c + ",12,6)||CASE WHEN " +
                              leap + " THEN '59' ELSE substr(" + c + ",18,2) END||upper(substr(" + c + ",-" +
                              zone_length + "))) AS INTEGER)";
  const std::string fraction = "CASE WHEN " + leap + " THEN 999999999 WHEN substr(" + c +
                               ",20,1)='.' THEN CAST(substr(substr(" + c + ",21,length(" + c + ")-20-" + zone_length +
                               ")||'000000000',1,9) AS INTEGER) ELSE 0 END";
  return "(" + seconds + "*1000000000+" + fraction + ")";
}

}  // namespace qiv::store
