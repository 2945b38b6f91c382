// The SDK tools' limits, in one table: each name, its value and why it is
// what it is. A refusal that states a limit builds its words from the
// constant here, so the text and the check cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qiv::sdk {

// ---- Generated images ----

// The bytes of one PNG a model hands back (25 MiB), each of its sides in
// pixels, and its pixels together: a picture past them is refused before
// it is saved.
inline constexpr std::size_t kMaxImageBytes = 26'214'400;
inline constexpr std::uint32_t kMaxImageSide = 8192;
inline constexpr std::uint64_t kMaxImagePixels = 32'000'000;
// What the PNG reader may allocate while it checks one picture.
inline constexpr std::size_t kMaxImageReaderBytes = 64 * 1024 * 1024;
// The names tried for a new picture, "generated-image.png" to
// "generated-image-10000.png", before the call gives up.
inline constexpr unsigned kImageNameTries = 10'000;

}  // namespace qiv::sdk
