// The person's model and project choice, remembered between runs in
// devirir.json in the home folder.
//
// One DevirirChoice exists per process, shared by the entry, the desktop
// builder and the page methods; any thread may call it.
//
//   auto choice = DevirirChoice::load(home);          // never fails
//   if (auto saved = choice->set_model("anthropic:claude"); !saved) ... saved.error().message
//   std::optional<std::string> model = choice->model();
//
// devirir.json is always written as
//
//   {
//     "model": "provider:model",
//     "project": null
//   }
//
// with no line feed after the closing brace; a missing choice is null.
// Reading is lenient: a value is taken only when the top level is an object
// and the value is a string that is not blank after trimming (then exactly as
// written). Other keys are not kept and disappear at the next save.
//
// The file is read and written by the rules for files the program owns
// (qiv/core/owned_file.hpp): a link, a FIFO or a file past 1 MiB is refused,
// the home folder is made 0700 and the file 0600, and writers exclude each
// other with "devirir.json.lock". A file that is not JSON reads as no choice
// (and is noted in the log); the next save sets it aside beside it as
// "devirir.json.bad-N" (logging both names) and writes the new choice, so
// nothing the person may want to repair is lost and the change still lands.
// An empty or blank file holds nothing and is simply replaced.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/error.hpp"
#include "qiv/core/json.hpp"

namespace qiv::app {

enum class ChoiceErrorKind {
  model_form,     // a model spec without a colon
  project_name,   // a blank project name
  io,             // the folder or the file could not be made, read or written
};

using ChoiceError = qiv::Error<ChoiceErrorKind>;

inline constexpr std::string_view kChoiceFileName = "devirir.json";

class DevirirChoice {
 public:
  // Reads <home>/devirir.json. A missing or unreadable file, or one that is
  // not JSON, gives no model and no project.
  static std::shared_ptr<DevirirChoice> load(const std::filesystem::path& home);

  std::optional<std::string> model() const;
  std::optional<std::string> project() const;

  // Trims the spec; without a colon fails with "a model is `provider:model`,
  // got `SPEC`" and changes nothing. Otherwise replaces the model and saves.
  // A colon alone is a spec.
  [[nodiscard]] std::expected<void, ChoiceError> set_model(std::string_view spec);
  // The same without the save: the value in memory only, for a caller that
  // saves it (save()) while other work goes on.
  [[nodiscard]] std::expected<void, ChoiceError> take_model(std::string_view spec);

  // Trims the name; a blank one fails with "a project has a name" and changes
  // nothing. Otherwise replaces the project and saves.
  [[nodiscard]] std::expected<void, ChoiceError> set_project(std::string_view name);

  // Writes both values to devirir.json, creating the home folder when needed.
  // Waits for another writer's lock a bounded time (or until `stop`). When
  // it fails the values in memory stay as they are and the next successful
  // save writes them.
  [[nodiscard]] std::expected<void, ChoiceError> save(std::stop_token stop = {});

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit DevirirChoice(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path path_;
  mutable std::shared_mutex mutex_;
  std::optional<std::string> model_;
  std::optional<std::string> project_;
};

// The string value of `key` when `value` is an object and the value is a
// string that is not blank after trimming Unicode white space, unchanged;
// else nullopt.
std::optional<std::string> json_nonblank_text(const Json& value, std::string_view key);

// The text of devirir.json for these values, in the layout above.
std::string choice_file_text(const std::optional<std::string>& model, const std::optional<std::string>& project);

}  // namespace qiv::app
