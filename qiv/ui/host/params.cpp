/*
 * Reads single values out of a call's JSON parameters without failing on a bad shape. The other
 * readers here go through find, directly or by way of text or count, so the treatment of a missing
 * key or a non-object is decided there.
 */
#include "qiv/ui/host/params.hpp"

#include <algorithm>

#include "qiv/core/text.hpp"

namespace qiv::ui {

const Json* Params::find(std::string_view key) const {
  // Has to come before the lookup, so that an array or a scalar has no keys.
  if (!params_.is_object()) return nullptr;
  const auto it = params_.find(key);
  return it == params_.end() ? nullptr : &*it;
}

std::string Params::text(std::string_view key) const {
  const Json* v = find(key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string Params::trimmed_text(std::string_view key) const {
  return std::string(trim_unicode_whitespace(text(key)));
}

std::optional<std::uint64_t> Params::count(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

bool Params::flag(std::string_view key, bool fallback) const {
  const Json* v = find(key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

Json Params::value(std::string_view key) const {
  const Json* v = find(key);
  return v ? *v : Json();
}

std::uint16_t Params::terminal_size(std::string_view key, std::uint16_t fallback) const {
  const auto n = count(key);
  if (!n) return fallback;
  // Clamps in 64 bits before narrowing: 65537 becomes 1000, where a plain cast to 16 bits would
  // wrap it to 1.
  return static_cast<std::uint16_t>(std::clamp<std::uint64_t>(*n, 2, 1000));
}

}  // namespace qiv::ui
