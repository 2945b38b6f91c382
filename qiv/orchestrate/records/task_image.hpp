// TaskImage: one picture sent with a message or a task, kept by reference.
// The bytes stay in the project folder; the digest and size let every later
// use prove that the file it reads is the one that was sent.
//
// Form: {"path","sha256","size"}, all required and always written; an array
// of exactly three elements is read too. A list of pictures is read with
// qiv::rec::read<std::vector<TaskImage>>.
//
// Later use: load_task_images opens each picture once, below the folder and
// without following any link, and measures, checks and hashes the bytes of
// that one open file; nothing is looked up by path a second time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"

namespace qiv::orchestrate {

struct TaskImage {
  std::string path;    // as the request gave it, relative to the project folder
  std::string sha256;  // 64 lower-case hex digits of the bytes at intake
  std::uint64_t size = 0;

  friend bool operator==(const TaskImage&, const TaskImage&) = default;
};

// The media type of picture bytes by their first bytes: image/png, image/gif,
// image/jpeg or image/webp; none for anything else.
std::optional<std::string> picture_media_type(std::string_view bytes);

struct LoadedImage {
  std::string path;
  std::string media_type;  // image/png, image/gif, image/jpeg or image/webp
  std::string bytes;
  std::string sha256;
  std::uint64_t size = 0;
};

// Loads the pictures again, one by one in list order, and checks each against
// its record. The first refused picture ends the loading with a NotAllowed
// error:
//   "The picture <path> is not in <folder_description>." when the path does
//     not lead, inside `folder`, to a regular file (nothing there, a folder,
//     a link on the way, a path that leaves the folder or is absolute);
//   "The picture <path> changed or was removed after it was sent." when the
//     file cannot be read, is over the loader's limits, is no longer a PNG,
//     GIF, JPEG or WebP image, or its byte count or digest differs.
// The host describes the folder as "the project folder".
[[nodiscard]] std::expected<std::vector<LoadedImage>, OrchError> load_task_images(const std::filesystem::path& folder,
                                                                    std::string_view folder_description,
                                                                    std::span<const TaskImage> images);

// Intake of the pictures a message names below `folder`: the files module's
// loader of a message's pictures (files::message_pictures_load, its limits
// and its texts), each picture's record made from the bytes it read. A
// refusal is NotAllowed with the loader's text.
[[nodiscard]] std::expected<std::vector<TaskImage>, OrchError> read_task_pictures(const std::filesystem::path& folder,
                                                                                  std::span<const std::string> paths);

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::TaskImage> {
  using T = qiv::orchestrate::TaskImage;
  static constexpr std::string_view name = "TaskImage";
  static constexpr auto fields =
      Table{required("path", &T::path), required("sha256", &T::sha256), required("size", &T::size)};
};

// Compiled once, in task_image.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::TaskImage);
