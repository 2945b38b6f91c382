// An Office package (a ZIP archive of named parts) held in memory, and the
// text edits of its content types and relationships parts.
//
//   auto package = package_open(bytes);            // parts in archive order
//   auto text = package_part_text(*package, "xl/workbook.xml");
//   auto bytes = package_write(*package);         // [Content_Types].xml first
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/files/office/xml_text.hpp"

namespace qiv::files {

// The namespaces of a part's relationships and of the package's own.
inline constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view kPackageRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";

// Where a part opened from an archive was deflated there: writing the
// package again copies those compressed bytes while the part's bytes still
// match the entry (size and CRC-32), rather than deflating them anew.
struct PackageOrigin {
  std::shared_ptr<const std::string> archive;  // the bytes the package was opened from
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

struct PackagePart {
  std::string name;   // the entry name as stored, compared exactly
  std::string bytes;
  // None for a part put or replaced, and for an entry not stored deflated.
  std::shared_ptr<const PackageOrigin> origin = {};
};

using Package = std::vector<PackagePart>;

// What a package may unpack to. An archive states its entries' sizes
// itself, so a small file can claim or inflate to gigabytes: entries are
// read in chunks and the reading stops at these bounds.
struct PackageLimits {
  std::size_t part = std::size_t{100} << 20;
  std::size_t total = std::size_t{256} << 20;
};

[[nodiscard]] std::expected<Package, std::string> package_open(std::string_view bytes, PackageLimits limits = {});
[[nodiscard]] std::expected<std::string, std::string> package_write(const Package& package);

// "the file has no {name}" or "{name} is not UTF-8" when it cannot be had.
[[nodiscard]] std::expected<std::string, std::string> package_part_text(const Package& package, std::string_view name);
std::optional<std::string> package_part_text_opt(const Package& package, std::string_view name);
const PackagePart* package_part_find(const Package& package, std::string_view name);
// Replaces the bytes of the part with that name in its place, or appends it.
void package_part_put(Package& package, std::string_view name, std::string bytes);

struct Relationship {
  std::string id;
  std::string rel_type;
  std::string target;
};

std::vector<Relationship> rels_parse(std::string_view text);
std::optional<Relationship> rel_from_token(const XmlToken& token);
std::string rels_next_id(std::string_view text);
// The text without the first Relationship element whose Id is `id`.
std::string rels_remove(std::string_view text, std::string_view id);
std::string part_resolve_target(std::string_view source, std::string_view target);
std::string rels_part_name(std::string_view part);

std::string content_types_add_override(std::string_view text, std::string_view part, std::string_view content_type);
std::string content_types_remove_override(std::string_view text, std::string_view part);
// The fragment placed before the last "</{name}>"; none without one.
std::optional<std::string> xml_insert_before_close(std::string_view text, std::string_view name,
                                                   std::string_view fragment);

}  // namespace qiv::files
