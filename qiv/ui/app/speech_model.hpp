// Whether the speech model for dictation is in place. Speech transcription
// itself is not part of this build; the check is what the desktop builder
// needs to say whether dictation could start ready.
#pragma once

#include <cstdint>
#include <filesystem>

namespace qiv::ui {

inline constexpr std::uintmax_t kSpeechModelBytes = 147'951'465;

// True when `path` is a plain file (not a folder, not a link, the link not
// followed) of exactly kSpeechModelBytes bytes.
bool speech_model_ready(const std::filesystem::path& path);

}  // namespace qiv::ui
