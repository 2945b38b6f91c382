// The desktop's own page methods: the model and project remembered for the
// next launch, opening a web page in the person's browser, and a folder for
// a project that has none.
//
//   register_desktop_methods(app, DevirirChoice::load(home), {});
//
//   devirir.state        {}            -> {"model": spec | null}
//   devirir.use_model    {spec}        -> {"model": spec}
//   devirir.use_project  {name}        -> {}
//   devirir.open         {url}         -> {}   only "https://" addresses, exact case
//   devirir.folder       {name}        -> {"path": folder}
//
// Text parameters that are not strings read as empty; all are trimmed.
// Messages are lower case without a final period.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/choice.hpp"
#include "app/project_folders.hpp"
#include "qiv/ui/app/devirir_app.hpp"

namespace qiv::app {

// A text parameter of a page call: the string under `key`, trimmed of
// Unicode white space; anything else (missing, null, a number) reads as "".
std::string page_text_param(const Json& params, std::string_view key);

struct DesktopMethodSettings {
  // The program that opens an address or an application (a name on PATH or
  // a path).
  std::string opener = "xdg-open";
  EnvLookup env = process_env_lookup();
};


// The folder for the call's project: its recorded folder when it has one;
// else its working folder's contents moved into Documents/QIV/<name> (when
// there is a Documents folder and nothing is in the way), else the working
// folder; created when missing.
[[nodiscard]] std::expected<std::filesystem::path, std::string> devirir_folder(const ui::DevirirCallContext& context,
                                                                               std::string_view name,
                                                                               const EnvLookup& env);

void register_desktop_methods(ui::DevirirApp& app, std::shared_ptr<DevirirChoice> choice,
                              DesktopMethodSettings settings = {});

}  // namespace qiv::app
