/*
 * Turns the bytes of an Office file, a ZIP archive, into a list of named parts and turns such a
 * list back into an archive. Reading notes for each deflated part which entry it came from;
 * writing copies that compressed entry if the part's size and checksum still match, and deflates
 * the part anew otherwise. Both directions ask libzip_refusal first, because libzip is loaded at
 * run time and called through a table of pointers. The other functions look up and replace parts,
 * resolve part names, and edit relationship and content type XML as text, returning a new string
 * and leaving the rest of the text as it was.
 */
#include "qiv/files/office/package.hpp"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>

#include "qiv/core/utf8.hpp"
#include "qiv/os/shared_library.hpp"

namespace qiv::files {

namespace {

// libzip is opened the first time an Office file is read or written, not
// at every start of the program (os::SharedLibrary): these are the
// functions called here, looked up together.
#define QIV_LIBZIP_FUNCTIONS(X) \
  X(zip_close) \
  X(zip_discard) \
  X(zip_error_code_zip) \
  X(zip_error_fini) \
  X(zip_error_init) \
  X(zip_error_init_with_code) \
  X(zip_error_strerror) \
  X(zip_fclose) \
  X(zip_file_add) \
  X(zip_file_set_dostime) \
  X(zip_file_set_external_attributes) \
  X(zip_file_strerror) \
  X(zip_fopen_index) \
  X(zip_fread) \
  X(zip_get_name) \
  X(zip_get_num_entries) \
  X(zip_open_from_source) \
  X(zip_set_file_compression) \
  X(zip_source_buffer) \
  X(zip_source_buffer_create) \
  X(zip_source_close) \
  X(zip_source_error) \
  X(zip_source_free) \
  X(zip_source_keep) \
  X(zip_source_open) \
  X(zip_source_read) \
  X(zip_source_stat) \
  X(zip_source_zip) \
  X(zip_stat_index) \
  X(zip_stat_init) \
  X(zip_strerror)

// Each member is a pointer with the name and type of the function declared in zip.h, so a call
// through the table is checked by the compiler like a direct one.
struct Libzip {
#define QIV_LIBZIP_POINTER(name) decltype(&::name) name = nullptr;
  QIV_LIBZIP_FUNCTIONS(QIV_LIBZIP_POINTER)
#undef QIV_LIBZIP_POINTER
  std::string error;  // why it could not be opened, or empty
};

// The table, libzip opened by the first call; its `error` says when it
// could not be, and then no pointer is called (libzip_refusal first).
const Libzip& lz() {
  // A local static is set up once, even when several threads make the first call together, so the
  // library is looked up a single time and a failure is remembered as well.
  static const Libzip table = [] {
    // Static as well, so that the library stays loaded after the lambda returns; the pointers in
    // the table lead into it.
    static os::SharedLibrary library("libzip.so.4");
    Libzip out;
    bool whole = true;
#define QIV_LIBZIP_LOOKUP(name) \
  out.name = library.function<std::remove_pointer_t<decltype(&::name)>>(#name); \
  whole = whole && out.name != nullptr;
    QIV_LIBZIP_FUNCTIONS(QIV_LIBZIP_LOOKUP)
#undef QIV_LIBZIP_LOOKUP
    if (!whole) out.error = "Office files cannot be read or written here: " + library.error();
    return out;
  }();
  return table;
}

// Nothing returned means the table may be used. Both entry points ask this before their first
// libzip call.
std::optional<std::string> libzip_refusal() {
  if (lz().error.empty()) return std::nullopt;
  return lz().error;
}

constexpr std::string_view kContentTypes = "[Content_Types].xml";

// Deflate's own default level, the one zlib picks for Z_DEFAULT_COMPRESSION.
// Left unset, libzip deflates at 9, which on worksheet XML takes five times
// as long for a tenth less size, and an edit writes its changed parts anew.
constexpr zip_uint32_t kDeflateLevel = 6;

// Discarding frees the handle without writing, so every early return of package_write drops the
// unfinished archive. After a successful zip_close the handle is gone and must be released from
// its owner first.
struct ZipCloser {
  void operator()(zip_t* z) const { lz().zip_discard(z); }
};
// Gives back one reference; the source itself goes when the last reference does.
struct SourceFreer {
  void operator()(zip_source_t* s) const { lz().zip_source_free(s); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { lz().zip_fclose(f); }
};

std::string error_text(int code) {
  zip_error_t error;
  lz().zip_error_init_with_code(&error, code);
  // Copied into a string before zip_error_fini, which may free the message.
  std::string text = lz().zip_error_strerror(&error);
  lz().zip_error_fini(&error);
  return text;
}

std::string damaged(std::string_view detail) { return "a damaged part (" + std::string(detail) + ")"; }

// The bytes opened read-only as an archive, or the library's message.
std::expected<std::unique_ptr<zip_t, ZipCloser>, std::string> archive_open(std::string_view bytes) {
  zip_error_t error;
  lz().zip_error_init(&error);
  // The 0 tells libzip not to free the bytes, and it makes no copy of them either, so they must
  // outlive the archive. Both callers pass a string that is held by a shared pointer.
  zip_source_t* source = lz().zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string text = lz().zip_error_strerror(&error);
    lz().zip_error_fini(&error);
    return std::unexpected(text);
  }
  std::unique_ptr<zip_t, ZipCloser> archive(lz().zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    // A failed open leaves the source with the caller, so it is freed here. After a successful
    // open the archive owns it.
    lz().zip_source_free(source);
    std::string text = lz().zip_error_strerror(&error);
    lz().zip_error_fini(&error);
    return std::unexpected(text);
  }
  lz().zip_error_fini(&error);
  return archive;
}

// Whether the part still holds what its entry was deflated from.
bool origin_holds(const PackagePart& part) {
  // The size is compared first because it costs nothing, and a part of another length needs no
  // checksum. A part with no origin, such as a newly added one, is always compressed from its
  // bytes.
  if (!part.origin || part.bytes.size() != part.origin->size) return false;
  uLong crc = crc32_z(0L, Z_NULL, 0);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(part.bytes.data()), part.bytes.size());
  // Comparing checksums also catches bytes changed directly in the part, without package_part_put,
  // while its origin was still set.
  return crc == part.origin->crc;
}

}  // namespace

std::expected<Package, std::string> package_open(std::string_view bytes, PackageLimits limits) {
  if (auto refused = libzip_refusal()) return std::unexpected(std::move(*refused));
  // libzip takes no bytes for an archive without entries; no bytes are no Office file.
  if (bytes.empty()) return std::unexpected("not an Office file (" + error_text(ZIP_ER_NOZIP) + ")");
  // Kept for writing the package again: its unchanged parts are copied
  // from here as they were compressed.
  auto kept = std::make_shared<const std::string>(bytes);
  // Opened from the kept copy and not from the caller's view, because the parts' origins point
  // into this string after the call has returned.
  auto archive = archive_open(*kept);
  if (!archive) return std::unexpected("not an Office file (" + archive.error() + ")");

  Package package;
  std::size_t total = 0;
  std::array<char, 1 << 16> chunk;
  const zip_int64_t count = lz().zip_get_num_entries(archive->get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // The raw flag gives the name's bytes as stored, with no conversion of their encoding.
    const char* raw_name = lz().zip_get_name(archive->get(), index, ZIP_FL_ENC_RAW);
    if (!raw_name) return std::unexpected(damaged(lz().zip_strerror(archive->get())));
    std::string name(raw_name);
    // Entries for folders hold no content and do not become parts.
    if (name.ends_with('/') || name.ends_with('\\')) continue;
    std::unique_ptr<zip_file_t, FileCloser> file(lz().zip_fopen_index(archive->get(), index, 0));
    if (!file) return std::unexpected(damaged(lz().zip_strerror(archive->get())));
    // Never sized from the size the archive declares: read until the end.
    std::string content;
    while (true) {
      const zip_int64_t got = lz().zip_fread(file.get(), chunk.data(), chunk.size());
      if (got < 0) return std::unexpected(damaged(lz().zip_file_strerror(file.get())));
      if (got == 0) break;
      const auto n = static_cast<std::size_t>(got);
      // Checked before the chunk is appended, so the content never grows past the limit. With a
      // limit of 100,000 a full chunk of 65,536 and then 34,464 bytes pass, and one byte more
      // fails.
      if (content.size() + n > limits.part) {
        return std::unexpected(damaged(name + " unpacks to more than " + std::to_string(limits.part) + " bytes"));
      }
      // This sum runs over all entries, so many parts that are each within their own limit still
      // cannot add up past the total.
      if (total + n > limits.total) {
        return std::unexpected(damaged(name + " unpacks to more than " + std::to_string(limits.total) + " bytes"));
      }
      content.append(chunk.data(), n);
      total += n;
    }
    zip_stat_t stat;
    lz().zip_stat_init(&stat);
    std::shared_ptr<const PackageOrigin> origin;
    constexpr zip_uint64_t kNeeded = ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_SIZE | ZIP_STAT_ENCRYPTION_METHOD;
    // An entry can be copied later only if it is deflated, not encrypted, and as long as what was
    // just read. Failing this is no error: the part has no origin and is compressed anew when
    // written.
    if (lz().zip_stat_index(archive->get(), index, 0, &stat) == 0 && (stat.valid & kNeeded) == kNeeded &&
        stat.comp_method == ZIP_CM_DEFLATE && stat.encryption_method == ZIP_EM_NONE && stat.size == content.size()) {
      // Every origin shares the one copy of the archive, which stays in memory as long as some
      // part still refers to it.
      origin = std::make_shared<const PackageOrigin>(PackageOrigin{kept, index, stat.size, stat.crc});
    }
    package.push_back({std::move(name), std::move(content), std::move(origin)});
  }
  return package;
}

std::expected<std::string, std::string> package_write(const Package& package) {
  if (auto refused = libzip_refusal()) return std::unexpected(std::move(*refused));
  // Sorting pointers puts the parts in writing order without copying them or changing the caller's
  // package.
  std::vector<const PackagePart*> ordered;
  for (const auto& part : package) ordered.push_back(&part);
  // Puts the content types part first and, the sort being stable, leaves the others in their
  // order: a, [Content_Types].xml, b is written as [Content_Types].xml, a, b.
  std::stable_sort(ordered.begin(), ordered.end(), [](const PackagePart* a, const PackagePart* b) {
    return (a->name == kContentTypes) > (b->name == kContentTypes);
  });

  // The archives unchanged parts are copied from: open until the new one is
  // closed, which reads them, and declared first so that they outlive it.
  std::map<const std::string*, std::unique_ptr<zip_t, ZipCloser>> sources;
  zip_error_t error;
  lz().zip_error_init(&error);
  // No bytes and size 0 make an empty buffer in memory that grows as the archive is written into
  // it.
  zip_source_t* sink = lz().zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!sink) {
    std::string text = lz().zip_error_strerror(&error);
    lz().zip_error_fini(&error);
    return std::unexpected(text);
  }
  // Kept past zip_close, which would otherwise free it with the bytes written.
  lz().zip_source_keep(sink);
  // Declared before the archive and so destroyed after it, which keeps the buffer there while the
  // archive is closed or discarded.
  std::unique_ptr<zip_source_t, SourceFreer> sink_owner(sink);
  std::unique_ptr<zip_t, ZipCloser> archive(lz().zip_open_from_source(sink, ZIP_TRUNCATE, &error));
  if (!archive) {
    std::string text = lz().zip_error_strerror(&error);
    lz().zip_error_fini(&error);
    return std::unexpected(text);
  }
  lz().zip_error_fini(&error);

  for (const PackagePart* part : ordered) {
    zip_source_t* data = nullptr;
    if (origin_holds(*part)) {
      // Keyed by the address of the archive's bytes, so parts from the same file share one open
      // handle, and a package with parts from several files opens each of them once. The address
      // stays valid because the part's origin holds the string.
      auto& source = sources[part->origin->archive.get()];
      if (!source) {
        auto opened = archive_open(*part->origin->archive);
        if (!opened) return std::unexpected(opened.error());
        source = std::move(*opened);
      }
      // The whole entry (start 0, length 0): its compressed bytes, which a
      // deflated entry of the new archive takes as they are.
      data = lz().zip_source_zip(archive.get(), source.get(), part->origin->index, ZIP_FL_COMPRESSED, 0, 0);
    } else {
      // The bytes are not copied here but read during zip_close, so the package has to stay
      // unchanged until then.
      data = lz().zip_source_buffer(archive.get(), part->bytes.data(), part->bytes.size(), 0);
    }
    if (!data) return std::unexpected(std::string(lz().zip_strerror(archive.get())));
    const zip_int64_t index = lz().zip_file_add(archive.get(), part->name.c_str(), data, 0);
    if (index < 0) {
      // The archive takes over a source only when adding it succeeds; after a failure it is still
      // ours to free.
      lz().zip_source_free(data);
      return std::unexpected(std::string(lz().zip_strerror(archive.get())));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // 1980-01-01 00:00 in DOS form, written as is (a time through
    // zip_file_set_mtime would pass through the local time zone).
    if (lz().zip_set_file_compression(archive.get(), i, ZIP_CM_DEFLATE, kDeflateLevel) < 0 ||
        lz().zip_file_set_dostime(archive.get(), i, 0x0000, 0x0021, 0) < 0 ||
        lz().zip_file_set_external_attributes(archive.get(), i, 0, ZIP_OPSYS_UNIX, zip_uint32_t{0100644} << 16) < 0) {
      return std::unexpected(std::string(lz().zip_strerror(archive.get())));
    }
  }
  // The compressing, copying and writing happen here, so a problem with a part's data may show
  // only now. After a failure the handle is still open and its owner discards it.
  if (lz().zip_close(archive.get()) < 0) return std::unexpected(std::string(lz().zip_strerror(archive.get())));
  archive.release();  // closed: the handle is freed

  zip_stat_t stat;
  lz().zip_stat_init(&stat);
  // The archive is closed but its buffer was kept. The buffer now tells its size and is opened to
  // be read back.
  if (lz().zip_source_stat(sink, &stat) < 0 || lz().zip_source_open(sink) < 0) {
    return std::unexpected(error_text(lz().zip_error_code_zip(lz().zip_source_error(sink))));
  }
  std::string out(static_cast<std::size_t>(stat.size), '\0');
  const zip_int64_t got = lz().zip_source_read(sink, out.data(), out.size());
  lz().zip_source_close(sink);
  // The string has the exact size reported, so a short read counts as a failure too and no archive
  // padded with zero bytes is returned.
  if (got < 0 || static_cast<std::size_t>(got) != out.size()) {
    return std::unexpected(error_text(lz().zip_error_code_zip(lz().zip_source_error(sink))));
  }
  return out;
}

// Names are compared exactly, upper and lower case included, and the first match wins. The pointer
// leads into the package, which must outlive it.
const PackagePart* package_part_find(const Package& package, std::string_view name) {
  for (const auto& part : package) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

// Returns a copy of the text. A missing part and one that is not valid UTF-8 give different
// messages, and both name the part.
std::expected<std::string, std::string> package_part_text(const Package& package, std::string_view name) {
  const PackagePart* part = package_part_find(package, name);
  if (!part) return std::unexpected("the file has no " + std::string(name));
  if (!utf8::is_valid(part->bytes)) return std::unexpected(std::string(name) + " is not UTF-8");
  return part->bytes;
}

// For parts a file may lack. Text that is not UTF-8 gives nothing as well, so a caller who must
// tell the two apart needs package_part_text.
std::optional<std::string> package_part_text_opt(const Package& package, std::string_view name) {
  auto text = package_part_text(package, name);
  if (!text) return std::nullopt;
  return std::move(*text);
}

void package_part_put(Package& package, std::string_view name, std::string bytes) {
  for (auto& part : package) {
    if (part.name == name) {
      part.bytes = std::move(bytes);
      // The new bytes did not come from the old entry. Dropping the origin lets package_write skip
      // the checksum, and frees the old archive once no other part refers to it.
      part.origin.reset();
      return;
    }
  }
  package.push_back({std::string(name), std::move(bytes)});
}

// The name is compared without its namespace prefix. An element lacking Id or Target is no usable
// relationship and gives nothing, while a missing Type becomes an empty one.
std::optional<Relationship> rel_from_token(const XmlToken& token) {
  if (token.kind != XmlTokenKind::Start || xml_local_name(token.name) != "Relationship") return std::nullopt;
  auto id = xml_attr(token.attrs, "Id");
  auto target = xml_attr(token.attrs, "Target");
  if (!id || !target) return std::nullopt;
  return Relationship{std::move(*id), xml_attr(token.attrs, "Type").value_or(""), std::move(*target)};
}

std::vector<Relationship> rels_parse(std::string_view text) {
  std::vector<Relationship> out;
  XmlTokens tokens{text, 0};
  while (auto t = xml_next_token(tokens)) {
    if (auto rel = rel_from_token(*t)) out.push_back(std::move(*rel));
  }
  return out;
}

// Finds the lowest free number: with rId1 and rId3 taken it returns rId2. The search ends because
// the list of taken ids is finite.
std::string rels_next_id(std::string_view text) {
  const auto rels = rels_parse(text);
  for (std::size_t n = 1;; ++n) {
    std::string id = "rId" + std::to_string(n);
    if (std::none_of(rels.begin(), rels.end(), [&](const Relationship& r) { return r.id == id; })) return id;
  }
}

std::string rels_remove(std::string_view text, std::string_view id) {
  XmlTokens tokens{text, 0};
  while (auto t = xml_next_token(tokens)) {
    if (t->kind != XmlTokenKind::Start || xml_local_name(t->name) != "Relationship") continue;
    if (xml_attr(t->attrs, "Id") != id) continue;
    // A self-closing element ends with its own token; one written with a separate closing tag is
    // cut up to the end of the element. The text around it is kept byte for byte, and an unknown
    // id gives back the whole text.
    const std::size_t end = t->self_closing ? t->end : xml_element_end(text, t->start);
    return std::string(text.substr(0, t->start)) + std::string(text.substr(end));
  }
  return std::string(text);
}

std::string part_resolve_target(std::string_view source, std::string_view target) {
  // A target that starts with a slash counts from the root of the package, whose part names have
  // no leading slash.
  if (target.starts_with('/')) return std::string(target.substr(1));
  std::vector<std::string_view> pieces;
  auto split = [](std::string_view text, auto&& fn) {
    std::size_t p = 0;
    while (true) {
      const std::size_t slash = text.find('/', p);
      fn(text.substr(p, slash == std::string_view::npos ? std::string_view::npos : slash - p));
      if (slash == std::string_view::npos) return;
      p = slash + 1;
    }
  };
  if (!source.empty()) {
    split(source, [&](std::string_view piece) { pieces.push_back(piece); });
    // Drops the source's file name, since targets are relative to its folder: from
    // xl/worksheets/sheet1.xml, the target ../drawings/drawing1.xml becomes
    // xl/drawings/drawing1.xml. An empty source stands for the package itself and starts at the
    // root.
    pieces.pop_back();
  }
  split(target, [&](std::string_view piece) {
    if (piece.empty() || piece == ".") return;
    if (piece == "..") {
      // A ".." at the root is ignored, so a target cannot climb out of the package.
      if (!pieces.empty()) pieces.pop_back();
      return;
    }
    pieces.push_back(piece);
  });
  std::string out;
  for (const auto& piece : pieces) {
    if (!out.empty()) out += '/';
    out += piece;
  }
  return out;
}

// The relationships of xl/workbook.xml are in xl/_rels/workbook.xml.rels. An empty name gives
// _rels/.rels, the part for the package as a whole.
std::string rels_part_name(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
  return std::string(part.substr(0, slash)) + "/_rels/" + std::string(part.substr(slash + 1)) + ".rels";
}

std::optional<std::string> xml_insert_before_close(std::string_view text, std::string_view name,
                                                   std::string_view fragment) {
  const std::string close = "</" + std::string(name) + ">";
  // The last closing tag is taken, which for a root element is its own end. The name must be given
  // as written in the text, prefix included; a self-closing element has no such tag and gives
  // nothing.
  const std::size_t at = text.rfind(close);
  if (at == std::string_view::npos) return std::nullopt;
  std::string out(text.substr(0, at));
  out += fragment;
  out += text.substr(at);
  return out;
}

std::string content_types_add_override(std::string_view text, std::string_view part, std::string_view content_type) {
  // A part that already has an entry keeps it, even if its content type differs, so adding twice
  // does not make a duplicate.
  if (text.find("PartName=\"/" + std::string(part) + "\"") != std::string_view::npos) return std::string(text);
  const std::string element =
      "<Override PartName=\"/" + std::string(part) + "\" ContentType=\"" + std::string(content_type) + "\"/>";
  return xml_insert_before_close(text, "Types", element).value_or(std::string(text));
}

std::string content_types_remove_override(std::string_view text, std::string_view part) {
  const std::size_t at = text.find("PartName=\"/" + std::string(part) + "\"");
  if (at == std::string_view::npos) return std::string(text);
  // The attribute is found first, and the element around it runs from the "<" before it to the
  // "/>" after it, wherever PartName stands among the attributes.
  const std::size_t lt = text.rfind('<', at);
  const std::size_t begin = lt == std::string_view::npos ? at : lt;
  const std::size_t close = text.find("/>", at);
  const std::size_t end = close == std::string_view::npos ? text.size() : close + 2;
  return std::string(text.substr(0, begin)) + std::string(text.substr(end));
}

}  // namespace qiv::files
