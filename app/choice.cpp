#include "app/choice.hpp"

#include <fmt/format.h>
#include <mutex>
#include <system_error>

#include "app/settings_file.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv::app {
namespace {

constexpr std::string_view kLogTarget = "qiv_desktop::choice";

// JSON's own white space: a file of nothing else holds no setting to lose.
bool is_blank_text(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Text that is not UTF-8 is no JSON text; say why the same way the parser does.
std::expected<Json, std::string> parse_file_text(std::string_view text) {
  if (!utf8::is_valid(text)) return std::unexpected(std::string("the text is not UTF-8"));
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  return std::move(*parsed);
}

// Values given by a caller may come from a command line in any encoding.
std::string trimmed_text(std::string_view text) {
  std::string checked = utf8::is_valid(text) ? std::string(text) : utf8::decode_lossy(text);
  return std::string(trim_unicode_whitespace(checked));
}

}  // namespace

std::optional<std::string> json_nonblank_text(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (!utf8::is_valid(text) || trim_unicode_whitespace(text).empty()) return std::nullopt;
  return text;
}

std::string choice_file_text(const std::optional<std::string>& model, const std::optional<std::string>& project) {
  auto append_value = [](std::string& out, const std::optional<std::string>& v) {
    if (v) {
      append_json_string(out, *v);
    } else {
      out += "null";
    }
  };
  std::string out = "{\n  \"model\": ";
  append_value(out, model);
  out += ",\n  \"project\": ";
  append_value(out, project);
  out += "\n}";
  return out;
}

std::shared_ptr<DevirirChoice> DevirirChoice::load(const std::filesystem::path& home) {
  std::shared_ptr<DevirirChoice> choice(new DevirirChoice(home / kChoiceFileName));
  auto text = read_file_if_present(choice->path_);
  if (!text) {
    log::warn(kLogTarget, "devirir.json cannot be read; no model or project is chosen", {{"reason", text.error()}});
    return choice;
  }
  if (!*text || is_blank_text(**text)) return choice;
  auto parsed = parse_file_text(**text);
  if (!parsed) {
    log::warn(kLogTarget, "devirir.json is not JSON; no model or project is chosen, and the file is kept",
              {{"path", choice->path_.string()}, {"reason", parsed.error()}});
    return choice;
  }
  choice->model_ = json_nonblank_text(*parsed, "model");
  choice->project_ = json_nonblank_text(*parsed, "project");
  return choice;
}

std::optional<std::string> DevirirChoice::model() const {
  std::shared_lock lock(mutex_);
  return model_;
}

std::optional<std::string> DevirirChoice::project() const {
  std::shared_lock lock(mutex_);
  return project_;
}

std::expected<void, ChoiceError> DevirirChoice::set_model(std::string_view spec) {
  std::string trimmed = trimmed_text(spec);
  if (trimmed.find(':') == std::string::npos) {
    return std::unexpected(
        ChoiceError(ChoiceErrorKind::model_form, fmt::format("a model is `provider:model`, got `{}`", trimmed)));
  }
  {
    std::unique_lock lock(mutex_);
    model_ = std::move(trimmed);
  }
  return save();
}

std::expected<void, ChoiceError> DevirirChoice::set_project(std::string_view name) {
  std::string trimmed = trimmed_text(name);
  if (trimmed.empty()) return std::unexpected(ChoiceError(ChoiceErrorKind::project_name, "a project has a name"));
  {
    std::unique_lock lock(mutex_);
    project_ = std::move(trimmed);
  }
  return save();
}

std::expected<void, ChoiceError> DevirirChoice::save() {
  auto io_error = [](std::string message) { return std::unexpected(ChoiceError(ChoiceErrorKind::io, std::move(message))); };

  const auto folder = path_.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return io_error(fmt::format("creating the folder {}: {}", folder.string(), ec.message()));
  }

  // Everything from the look at the current file to the rename happens under
  // the folder lock, and the values are copied under it too: whichever save
  // runs last writes the newest values, not a copy taken before another
  // setter's change.
  auto folder_lock = FolderLock::acquire(folder);
  if (!folder_lock) return io_error(std::move(folder_lock.error()));

  auto current = read_file_if_present(path_);
  if (!current) return io_error(std::move(current.error()));
  if (*current && !is_blank_text(**current)) {
    if (auto parsed = parse_file_text(**current); !parsed) {
      return std::unexpected(ChoiceError(
          ChoiceErrorKind::file_not_json,
          fmt::format("{} is not JSON ({}); it was kept and the choice was not saved", path_.string(), parsed.error())));
    }
  }

  std::optional<std::string> model, project;
  {
    std::shared_lock lock(mutex_);
    model = model_;
    project = project_;
  }
  if (auto written = replace_file(path_, choice_file_text(model, project)); !written) {
    return io_error(std::move(written.error()));
  }
  return {};
}

}  // namespace qiv::app
