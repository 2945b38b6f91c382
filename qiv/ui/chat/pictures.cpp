/*
 * Turns the picture names a message carries into loaded pictures: the JSON list is filtered down
 * to its strings, and those names go with the project folder to the files module, whose refusal is
 * passed on as a UiError.
 */
#include "qiv/ui/chat/pictures.hpp"

#include <memory>
#include <utility>

#include "qiv/files/image.hpp"

namespace qiv::ui {

std::vector<std::string> picture_names(const Json& images) {
  std::vector<std::string> names;
  if (!images.is_array()) return names;
  for (const auto& item : images) {
    if (item.is_string()) names.push_back(item.get<std::string>());
  }
  return names;
}

std::expected<std::vector<TurnPicture>, UiError> read_pictures(const std::filesystem::path& folder,
                                                               const std::vector<std::string>& names) {
  auto loaded = files::message_pictures_load(folder, names);
  // One refused name fails the whole call; no partial list is returned.
  if (!loaded) return std::unexpected(ui_refusal(loaded.error().text()));
  std::vector<TurnPicture> out;
  out.reserve(loaded->size());
  for (auto& picture : *loaded) {
    // Copies of a TurnPicture share one read-only buffer through the pointer.
    out.push_back(TurnPicture{std::move(picture.path), std::move(picture.media_type),
                              std::make_shared<const std::string>(std::move(picture.bytes))});
  }
  return out;
}

}  // namespace qiv::ui
