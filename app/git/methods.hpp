// The Git panel's six desktop methods, project methods called with the
// calling project's id; each looks up the project's folder, reads a fresh
// state (app/git/state.hpp), checks it and answers a fresh state or the
// diff:
//
//   devirir.git_state   {}                 -> state
//   devirir.git_diff    {path, staged}     -> {"path", "staged", "text"}
//   devirir.git_commit  {message, paths}   -> state   commits only the chosen paths
//   devirir.git_pull    {}                 -> state   pull --ff-only
//   devirir.git_push    {}                 -> state   push
//   devirir.pr_create   {}                 -> state   gh pr create --fill --head branch --base default
//
// The four changing methods share one GitWriteLock, held from before the
// folder lookup until the answer is ready, so a commit waits for a running
// pull; the state and the diff never wait for it. Paths are accepted only
// as the fresh state lists them, and the commands that take them run in
// the state's `root`, the folder they are relative to (a project folder
// below the root commits the file it listed); git takes each as the name
// of one file, never as a pattern. The worktree diff of a file that a
// configured filter rewrites is refused: it would need that filter run.
// Refusals are one lower-case line, in the order of each method's checks.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "app/git/state.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/ui/app/devirir_app.hpp"

namespace qiv::app::git {

using GitWriteLock = std::shared_ptr<CancellableMutex>;

struct GitMethodSettings {
  GitSettings git;
  // Called by a changing method once it holds the write lock (tests).
  std::function<void(std::string_view method)> locked;
};

// Registers the six methods as project methods, replacing what was there,
// over one new write lock; answers that lock.
GitWriteLock register_git_methods(ui::DevirirApp& app, GitMethodSettings settings = {});

}  // namespace qiv::app::git
