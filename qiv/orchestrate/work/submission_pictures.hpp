// The pictures a person sent with an admitted message, loaded again when its
// work runs: each must still be the very file that was sent (same path in
// the project folder, same size and digest).
//
//   load_submission_pictures   one read-only guarded transaction for the
//                              submission's pictures, then, when it has any,
//                              the project folder and load_task_images
//                              ("the project folder" in its messages). A
//                              submission without pictures touches no file
//                              and does not look for the folder.
//
// Refusals: "the admitted message is unavailable"; the folder's own failure
// as text; "The picture <path> is not in the project folder." and "The
// picture <path> changed or was removed after it was sent." (the first
// picture that fails ends the loading; no part list is answered).
//
// Reading is blocking work and runs on the caller's thread: the resource
// operations that call this run on the host's worker threads, never on the
// HTTP server's I/O threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_image.hpp"

namespace qiv::orchestrate {

class Orchestrator;

inline constexpr std::string_view kProjectFolderLabel = "the project folder";

struct SubmissionPictures {
  std::vector<std::string> paths;     // as sent, in the submission's order
  std::vector<LoadedImage> pictures;  // the same order
};

[[nodiscard]] std::expected<SubmissionPictures, OrchError> load_submission_pictures(Orchestrator& orch,
                                                                                    std::string_view receipt);

}  // namespace qiv::orchestrate
