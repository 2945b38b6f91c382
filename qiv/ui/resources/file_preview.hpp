// The preview of a project file, what file_read answers without `source`:
// the file's view when the program can show it (a map's marked
// "snapshot_supported": false), a 3D model's facts, or for a file it cannot
// show {path, size, text: null, why, kind, snapshot_supported: false} with
// why "too large to show" (above 25 MiB), "not text" (no known format and
// not text) or the reader's own message.
//
//   CallResult preview = file_preview_view(folder, "maps/route.geojson");
#pragma once

#include <filesystem>
#include <string_view>

#include "qiv/ui/host/host.hpp"
#include "qiv/ui/resources/services.hpp"  // file_preview_view
