#include "app/choice.hpp"

#include <fmt/format.h>
#include <mutex>
#include <system_error>

#include "qiv/core/log.hpp"
#include "qiv/core/owned_file.hpp"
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
  auto text = read_owned_file(choice->path_, kSettingsFileMaxBytes);
  if (!text) {
    log::warn(kLogTarget, "devirir.json cannot be read; no model or project is chosen",
              {{"reason", text.error().message}});
    return choice;
  }
  if (!*text || is_blank_text(**text)) return choice;
  auto parsed = parse_file_text(**text);
  if (!parsed) {
    log::warn(kLogTarget, "devirir.json is not JSON; no model or project is chosen",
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
  if (auto taken = take_model(spec); !taken) return taken;
  return save();
}

std::expected<void, ChoiceError> DevirirChoice::take_model(std::string_view spec) {
  std::string trimmed = trimmed_text(spec);
  if (trimmed.find(':') == std::string::npos) {
    return std::unexpected(
        ChoiceError(ChoiceErrorKind::model_form, fmt::format("a model is `provider:model`, got `{}`", trimmed)));
  }
  std::unique_lock lock(mutex_);
  model_ = std::move(trimmed);
  return {};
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

std::expected<void, ChoiceError> DevirirChoice::save(std::stop_token stop) {
  auto io_error = [](const FileError& error) { return std::unexpected(ChoiceError(ChoiceErrorKind::io, error.message)); };

  if (const auto folder = path_.parent_path(); !folder.empty()) {
    if (auto made = make_private_folder(folder); !made) return io_error(made.error());
  }

  // Everything from the look at the current file to the rename happens under
  // the file's lock, and the values are copied under it too: whichever save
  // runs last writes the newest values, not a copy taken before another
  // setter's change.
  auto file_lock = FileLock::acquire(lock_path_for(path_), stop);
  if (!file_lock) return io_error(file_lock.error());

  // A file that is not JSON may hold a setting the person can still repair:
  // it is moved aside, never overwritten, and the new choice is saved.
  auto current = read_owned_file(path_, kSettingsFileMaxBytes);
  if (!current) return io_error(current.error());
  if (*current && !is_blank_text(**current)) {
    if (auto parsed = parse_file_text(**current); !parsed) {
      auto aside = set_file_aside(path_);
      if (!aside) return io_error(aside.error());
      log::warn(kLogTarget, "devirir.json was not JSON; it was set aside and the new choice saved",
                {{"path", path_.string()}, {"set_aside_as", aside->string()}, {"reason", parsed.error()}});
    }
  }

  std::optional<std::string> model, project;
  {
    std::shared_lock lock(mutex_);
    model = model_;
    project = project_;
  }
  // A start names its model every time (make run does): a file that already
  // holds the choice is left as it is, where writing it again synced the
  // file and the folder before the program could serve.
  const std::string text = choice_file_text(model, project);
  if (*current && **current == text) return {};
  if (auto written = write_file_whole(path_, text); !written) {
    return io_error(written.error());
  }
  return {};
}

}  // namespace qiv::app
