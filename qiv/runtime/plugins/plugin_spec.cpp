/*
 * Converts a plugin's settings between JSON and PluginSpec. Reading sorts the object's keys into
 * four known fields and `kept`, and stops at the first value of the wrong type; writing puts the
 * known fields first and then `kept`.
 */
#include "qiv/runtime/plugins/plugin_spec.hpp"

namespace qiv::runtime {

namespace {

std::string invalid(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_json(found) + ", expected " + std::string(expected);
}

}  // namespace

std::expected<PluginSpec, std::string> PluginSpec::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid(value, "struct PluginSpec"));
  PluginSpec spec;
  bool named = false;
  bool commanded = false;
  // Type errors come before missing fields: {"name": 3} reports the invalid type, although
  // `command` is absent too.
  for (const auto& [key, field] : value.items()) {
    if (key == "name" || key == "command") {
      if (!field.is_string()) return std::unexpected(invalid(field, "a string"));
      (key == "name" ? spec.name : spec.command) = field.get<std::string>();
      (key == "name" ? named : commanded) = true;
    } else if (key == "args") {
      if (!field.is_array()) return std::unexpected(invalid(field, "a sequence"));
      spec.args.clear();
      for (const auto& arg : field) {
        if (!arg.is_string()) return std::unexpected(invalid(arg, "a string"));
        spec.args.push_back(arg.get<std::string>());
      }
    } else if (key == "env") {
      if (!field.is_object()) return std::unexpected(invalid(field, "a map"));
      spec.env.clear();
      for (const auto& [name, setting] : field.items()) {
        if (!setting.is_string()) return std::unexpected(invalid(setting, "a string"));
        spec.env[name] = setting.get<std::string>();
      }
    } else {
      spec.kept[key] = field;
    }
  }
  // The flags record presence, not content: "name": "" passes here, and PluginRegistry::load skips
  // such an entry later.
  if (!named) return std::unexpected("missing field `name`");
  if (!commanded) return std::unexpected("missing field `command`");
  return spec;
}

// An empty `args` list read from the file is not written back. After from_json, `kept` holds none
// of the four known keys, so the last loop cannot overwrite them.
Json PluginSpec::to_json() const {
  Json out{{"name", name}, {"command", command}};
  if (!args.empty()) out["args"] = args;
  if (!env.empty()) {
    Json settings = Json::object();
    for (const auto& [key, value] : env) settings[key] = value;
    out["env"] = std::move(settings);
  }
  for (const auto& [key, value] : kept.items()) out[key] = value;
  return out;
}

}  // namespace qiv::runtime
