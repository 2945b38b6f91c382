// Stored records whose long strings are kept in the blob store rather than
// in their rows: a tool call's whole input (a file's text given to a write)
// is held by its call's row, which is written again at each step of the
// call, and by its turn's trace, written again and again while the turn
// runs. The blob is written once, and bytes already stored (the written
// file's own content) are not stored again.
//
//   const std::string text = QIV_TRY(outside_strings_text(store, value));  // the row's text
//   Json back = QIV_TRY(outside_strings_read(blob_folder(store), QIV_TRY(decode_json_text(text))));  // == value
//
// An object none of whose strings reaches kOutsideStringBytes (and any value
// that is not an object) is its own compact text. Otherwise each such string
// is made empty and the object gets one more key, last: "strings_outside_row",
// a list of [JSON pointer, blob address] pairs, the pointers from the object
// itself. No record the store keeps has a key of that name, and a reader of
// the record alone skips it. The blobs are written (and flushed) before the
// text is returned, so a row committed with the text finds them. Reading
// gives the object back whole without that key; a blob that is missing or
// damaged fails the read with the blob store's error, and a list that does
// not name strings of the object fails it as Json.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/store/error.hpp"

namespace qiv::store {

class Connection;
class Store;

[[nodiscard]] std::expected<std::string, StoreError> outside_strings_text(const Store& store, Json value);

// Reads go to the blob folder `objects` (blob_folder): inside a transaction
// only its connection is at hand.
[[nodiscard]] std::expected<Json, StoreError> outside_strings_read(const std::filesystem::path& objects, Json value);

// The text of the record a row's text holds, for a reader of record texts;
// none when the row keeps every string itself (its text is the record's),
// which is told without decoding the text.
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> outside_strings_read_text(
    const std::filesystem::path& objects, std::string_view text);

// The blob folder of the store whose database the connection has open.
std::filesystem::path blob_folder(const Store& store);
std::filesystem::path blob_folder(const Connection& conn);

}  // namespace qiv::store
