// Skill packages: named, versioned bundles of skills that install as checked
// content folders, their record forms, the rules every package keeps and the
// digest that names its exact content.
//
//   auto package = skill_package_parse_import(bytes);   // read and validated
//   std::string digest = QIV_TRY(package_digest(*package));
//   Json view = rec::write_value(package_view);         // all twelve keys
//
// Failures are the person's messages ("Invalid skill package id", ...), or
// the JSON reader's text for a document that does not read.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/runtime/limits.hpp"

namespace qiv::runtime::skills {

struct PackagedSkill {
  std::string name;
  std::map<std::string, std::string> files;  // relative path -> text, byte order
  friend bool operator==(const PackagedSkill&, const PackagedSkill&) = default;
};

struct SkillPackage {
  std::string id;
  std::string name;
  std::string summary;
  std::string publisher;
  std::string version;
  std::vector<PackagedSkill> skills;
  friend bool operator==(const SkillPackage&, const SkillPackage&) = default;
};

// The store's record of a package that was ever installed.
struct Receipt {
  std::uint16_t schema_version = 1;
  SkillPackage package;
  std::string digest;
  bool active = true;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// One package as the person sees it.
struct PackageView {
  std::string id;
  std::string name;
  std::string summary;
  std::string publisher;
  std::string version;
  std::string digest;
  std::vector<std::string> skills;
  bool installed = false;
  std::optional<std::string> installed_version;
  bool update_available = false;
  bool available = false;
  std::optional<std::string> error;
};

using PackageResult = std::expected<void, std::string>;

// The name rule of skill names and package id segments.
bool skill_package_name_valid(std::string_view name);
bool package_path_valid(std::string_view path);
bool package_text_clean(std::string_view text);

[[nodiscard]] PackageResult skill_package_validate(const SkillPackage& package);

// The compact canonical text the digest hashes (no validation).
std::string package_canonical_text(const SkillPackage& package);

// 64 lower-case hex digits, after validation.
[[nodiscard]] std::expected<std::string, std::string> package_digest(const SkillPackage& package);

[[nodiscard]] std::expected<SkillPackage, std::string> skill_package_parse_import(std::string_view bytes);

}  // namespace qiv::runtime::skills

template <>
struct qiv::rec::Form<qiv::runtime::skills::PackagedSkill> {
  using T = qiv::runtime::skills::PackagedSkill;
  static constexpr std::string_view name = "PackagedSkill";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = Table{required("name", &T::name), required("files", &T::files)};
};

template <>
struct qiv::rec::Form<qiv::runtime::skills::SkillPackage> {
  using T = qiv::runtime::skills::SkillPackage;
  static constexpr std::string_view name = "SkillPackage";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      Table{required("id", &T::id),       required("name", &T::name),       required("summary", &T::summary),
            required("publisher", &T::publisher), required("version", &T::version), required("skills", &T::skills)};
};

QIV_RECORD_OUT_OF_LINE(qiv::runtime::skills::SkillPackage);

namespace qiv::runtime::skills {
// The form of a package inside a receipt. A document refuses a key its forms
// do not know, since the digest would not cover it; a receipt drops such keys,
// so one written by a later version leaves the installed packages usable.
struct stored_package {};
}  // namespace qiv::runtime::skills

template <>
struct qiv::rec::detail::Codec<qiv::runtime::skills::SkillPackage, qiv::runtime::skills::stored_package>
    : Codec<qiv::runtime::skills::SkillPackage, Auto> {
  static bool read(const Json& in, qiv::runtime::skills::SkillPackage& out, ReadContext& cx);
};

template <>
struct qiv::rec::Form<qiv::runtime::skills::Receipt> {
  using T = qiv::runtime::skills::Receipt;
  static constexpr std::string_view name = "Receipt";
  static constexpr auto fields = Table{required("schema_version", &T::schema_version),
                                       required<runtime::skills::stored_package>("package", &T::package),
                                       required("digest", &T::digest), required("active", &T::active)};
};

template <>
struct qiv::rec::Form<qiv::runtime::skills::PackageView> {
  using T = qiv::runtime::skills::PackageView;
  static constexpr std::string_view name = "PackageView";
  static constexpr bool write_only = true;
  static constexpr auto fields = Table{
      required("id", &T::id),
      required("name", &T::name),
      required("summary", &T::summary),
      required("publisher", &T::publisher),
      required("version", &T::version),
      required("digest", &T::digest),
      required("skills", &T::skills),
      required("installed", &T::installed),
      optional("installed_version", &T::installed_version, always),
      required("update_available", &T::update_available),
      required("available", &T::available),
      optional("error", &T::error, always)};
};

QIV_RECORD_OUT_OF_LINE(qiv::runtime::skills::Receipt);
QIV_RECORD_OUT_OF_LINE(qiv::runtime::skills::PackageView);
