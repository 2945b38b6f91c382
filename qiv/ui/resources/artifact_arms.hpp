// The stored artifacts of a project as the page reads them: `artifacts`
// lists them oldest first as summaries {id, short, name, kind, size, path?,
// ref}, `ref` being the operation's reference with the artifact's id; and
// `artifact` reads a slice of the one the reference's id names (an exact id,
// the beginning of one, or a name; the newest match; every leading "art:"
// and "inv:" is dropped, and an empty locator finds nothing): {artifact:
// summary with ref, offset, length, total, text, hex, ref}. Only the window
// is read into memory, after one streaming check of the whole content. `offset` defaults to 0 and stops at the end; `length` defaults to
// 262,144 bytes and is at most 1,048,576; `text` is the slice when it is
// UTF-8, else null; `hex` is its hexadecimal form when the input asks
// (`hex` true) or the slice is not text, else null.
//
// The page shows a file's kept versions and a change's diff from these.
#pragma once

#include <cstdint>

#include "qiv/ui/host/host.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/resources/frame.hpp"

namespace qiv::ui {


[[nodiscard]] CallResult run_artifact_arm(const ArmContext& arm, const ResourceContext& cx);

}  // namespace qiv::ui
