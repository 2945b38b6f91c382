/*
 * Answers from the file's metadata alone, kind first and then size, with each filesystem error
 * turned into a plain false.
 */
#include "qiv/ui/app/speech_model.hpp"

#include <system_error>

namespace qiv::ui {

bool speech_model_ready(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return false;
  const auto size = std::filesystem::file_size(path, ec);
  return !ec && size == kSpeechModelBytes;
}

}  // namespace qiv::ui
