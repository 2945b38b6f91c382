#include "qiv/core/ids.hpp"

#include <cstddef>

#include "qiv/core/utf8.hpp"

namespace qiv {
namespace {

std::string short_form(std::string_view id, std::size_t k) {
  if (id.size() <= k) return std::string(id);
  std::size_t n = k;
  // A UTF-8 character is at most four bytes, so at most three continuation
  // bytes need skipping; bounding the walk keeps invalid input from eating
  // the whole prefix.
  for (int step = 0; step < 3 && n > 0 && utf8::is_continuation_byte(id[n]); ++step) --n;
  return std::string(id.substr(0, n));
}

}  // namespace

std::string id_short12(std::string_view id) { return short_form(id, 12); }

std::string id_short8(std::string_view id) { return short_form(id, 8); }

std::string_view action_name_split_namespace(std::string_view name) {
  return name.substr(0, name.find('.'));
}

}  // namespace qiv
