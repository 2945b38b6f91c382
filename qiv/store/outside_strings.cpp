#include "qiv/store/outside_strings.hpp"

#include <sqlite3.h>

#include <utility>
#include <vector>

#include "qiv/store/blobs.hpp"
#include "qiv/store/json_text.hpp"
#include "qiv/store/limits.hpp"
#include "qiv/store/sqlite.hpp"
#include "qiv/store/store.hpp"

namespace qiv::store {
namespace {

constexpr std::string_view kOutsideKey = "strings_outside_row";
// The key as a row's text holds it: a text without it keeps its strings.
constexpr std::string_view kOutsideKeyText = "\"strings_outside_row\":";

// Moves every string of at least kOutsideStringBytes out of `value` into
// `found`, each under its JSON pointer, leaving an empty string in its place.
void take_long_strings(Json& value, const Json::json_pointer& at,
                       std::vector<std::pair<std::string, std::string>>& found) {
  if (value.is_string()) {
    if (value.get_ref<const std::string&>().size() < kOutsideStringBytes) return;
    found.emplace_back(at.to_string(), std::move(value.get_ref<std::string&>()));
    value = "";
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) take_long_strings(it.value(), at / it.key(), found);
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) take_long_strings(value[i], at / i, found);
  }
}

StoreError unnamed(std::string_view why) { return json_error("a string kept outside its row " + std::string(why)); }

}  // namespace

std::expected<std::string, StoreError> outside_strings_text(const Store& store, Json value) {
  std::string text = QIV_TRY(encode_json_text(value));
  // No string can reach the bound in a shorter text.
  if (text.size() < kOutsideStringBytes || !value.is_object()) return text;
  std::vector<std::pair<std::string, std::string>> found;
  take_long_strings(value, Json::json_pointer(), found);
  if (found.empty()) return text;
  Json outside = Json::array();
  for (auto& [pointer, bytes] : found) {
    const std::string address = QIV_TRY(store_write_blob(store, bytes));
    outside.push_back(Json::array({std::move(pointer), address}));
  }
  value[std::string(kOutsideKey)] = std::move(outside);
  return encode_json_text(value);
}

std::expected<Json, StoreError> outside_strings_read(const std::filesystem::path& objects, Json value) {
  if (!value.is_object()) return value;
  const auto list = value.find(kOutsideKey);
  if (list == value.end()) return value;
  const Json outside = std::move(*list);
  value.erase(std::string(kOutsideKey));
  if (!outside.is_array()) return std::unexpected(unnamed("is not named by a list"));
  for (const Json& pair : outside) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return std::unexpected(unnamed("is not named by a pointer and an address"));
    const std::string& pointer = pair[0].get_ref<const std::string&>();
    // A pointer is empty or begins with "/", and "~" only escapes "0" or "1".
    bool well_formed = pointer.empty() || pointer.front() == '/';
    for (std::size_t i = 0; well_formed && i < pointer.size(); ++i)
      if (pointer[i] == '~') well_formed = i + 1 < pointer.size() && (pointer[i + 1] == '0' || pointer[i + 1] == '1');
    if (!well_formed) return std::unexpected(unnamed("has a pointer that does not read"));
    // The library throws for an array index past any number, as a damaged
    // row may hold.
    Json* place = nullptr;
    try {
      const Json::json_pointer at(pointer);
      if (value.contains(at)) place = &value[at];
    } catch (const Json::exception&) {
      return std::unexpected(unnamed("has a pointer that does not read"));
    }
    if (!place || !place->is_string()) return std::unexpected(unnamed("has no place in its record"));
    *place = QIV_TRY(detail::read_blob(objects, pair[1].get_ref<const std::string&>()));
  }
  return value;
}

std::expected<std::optional<std::string>, StoreError> outside_strings_read_text(const std::filesystem::path& objects,
                                                                                std::string_view text) {
  if (text.find(kOutsideKeyText) == std::string_view::npos) return std::nullopt;
  Json value = QIV_TRY(decode_json_text(text));
  if (!value.is_object() || !value.contains(kOutsideKey)) return std::nullopt;
  return std::optional<std::string>(QIV_TRY(encode_json_text(QIV_TRY(outside_strings_read(objects, std::move(value))))));
}

std::filesystem::path blob_folder(const Store& store) { return store.root() / "objects"; }

std::filesystem::path blob_folder(const Connection& conn) {
  // The database lies in the store's root, beside the folder.
  const char* file = sqlite3_db_filename(conn.handle(), "main");
  return std::filesystem::path(file ? file : "").parent_path() / "objects";
}

}  // namespace qiv::store
