/*
 * Builds the skill rows of a project and runs package installs and removals on threads of their
 * own. Both steps go through one helper that starts the work, shares a one-shot result with it and
 * waits until the result or a stop arrives. A stop ends the waiting, not the work.
 */
#include "qiv/runtime/skills/packages/skill_home.hpp"

#include "qiv/core/log.hpp"
#include "qiv/core/oneshot.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/runtime/engine/engine.hpp"

namespace qiv::runtime::skills {

namespace {

// The steps' threads: joined when the program ends, so a step that lost
// its waiter still finishes its write.
ThreadSet& step_threads() {
  static ThreadSet threads;
  return threads;
}

// A thread that could not start and a wait that was stopped give the same error, so on
// kStepAbandoned the caller cannot tell whether the change will still be made.
template <typename T>
std::expected<T, std::string> run_step(std::string name, std::function<std::expected<T, std::string>()> work,
                                       std::stop_token stop) {
  // Shared by worker and waiter, so a worker that finishes after the caller has left still sets a
  // live result.
  auto done = std::make_shared<OneShot<std::expected<T, std::string>>>();
  const auto started = step_threads().spawn(std::move(name), [done, work = std::move(work)](std::stop_token) {
    done->set(work());
  });
  if (!started) return std::unexpected(std::string(kStepAbandoned));
  auto answer = done->wait(stop);
  if (!answer) return std::unexpected(std::string(kStepAbandoned));
  return std::move(*answer);
}

}  // namespace

// Without a store the rows simply have no owner and nothing is logged.
std::vector<SkillRow> skill_rows_for_project(const SkillHome& home, std::string_view project) {
  std::vector<InstalledPackage> installed;
  if (const auto& store = home.engine->store()) {
    auto listed = skill_packages_installed_list(*store);
    if (listed) {
      installed = std::move(*listed);
    } else {
      log::warn("qiv_interact::skills", "Installed skill ownership could not be read", {{"error", listed.error()}});
    }
  }
  const auto folders = skill_folders_for_project(*home.engine, project, home.built_in);
  return skill_rows_of(skill_catalogue_load(folders), home.chat_skills, installed);
}

std::expected<PackageView, std::string> skill_install_step(std::shared_ptr<const SkillHome> home, std::string project,
                                                           InstallRequest request, std::stop_token stop) {
  return run_step<PackageView>(
      "qiv-skill-install",
      [home = std::move(home), project = std::move(project), request = std::move(request)] {
        // A request with a source is an import and its `id` is not used.
        if (request.source) return skill_package_import_install(home->shelf(), project, *request.source, request.digest);
        return skill_package_install_reviewed(home->shelf(), project, request.id, request.digest);
      },
      std::move(stop));
}

PackageResult skill_remove_step(std::shared_ptr<const SkillHome> home, std::string id, std::stop_token stop) {
  // The bool carries nothing; it gives the one-shot a value to hold when removal succeeds.
  auto done = run_step<bool>(
      "qiv-skill-remove",
      [home = std::move(home), id = std::move(id)]() -> std::expected<bool, std::string> {
        if (auto removed = skill_package_uninstall(home->shelf(), id); !removed) return std::unexpected(removed.error());
        return true;
      },
      std::move(stop));
  if (!done) return std::unexpected(std::move(done).error());
  return {};
}

}  // namespace qiv::runtime::skills
