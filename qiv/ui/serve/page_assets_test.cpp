/*
 * Checks the lookup of page files from request path to answer, and the table of files built into
 * the program. Most cases start from the settings made by fill and ask page_asset_response for
 * paths, adding development folders and then an installed release to see which source wins. The
 * last case goes to the table itself and compares it with the page directory on disk, whose
 * location comes from QIV_PAGE_DIR.
 */
#include "qiv/ui/serve/page_assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::ui {
namespace {

namespace fs = std::filesystem;

// The title holds "&" and quotes so that the index shows whether it was escaped. Only a.js has
// bytes registered; s.css is merely named, which is enough for its link to appear in the index.
void fill(PageSettings& page) {
  page.title = "Desk & \"Co\"";
  page.theme = Theme::dark;
  page.scripts = {"a.js"};
  page.styles = {"s.css"};
  page.extension_files = {{"a.js", "export {};"}};
}

TEST(PageAssets, TheBuiltInPageIsEmbeddedAndTheIndexFilled) {
  EXPECT_FALSE(embedded_page_files().empty());
  PageSettings page;
  fill(page);
  auto index = page_asset_response(page, "/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_NE(index->bytes.find("<title>Desk &amp; &quot;Co&quot;</title>"), std::string::npos);
  EXPECT_NE(index->bytes.find("data-theme=\"dark\""), std::string::npos);
  EXPECT_NE(index->bytes.find("<link rel=\"stylesheet\" href=\"ext/s.css\">"), std::string::npos);
  EXPECT_NE(index->bytes.find("<script type=\"module\" src=\"ext/a.js\"></script>"), std::string::npos);
  // No placeholder of this form may be left over, including one that page_index_html does not
  // know.
  EXPECT_EQ(index->bytes.find("{{QIV_"), std::string::npos);
  // Leading slashes are all dropped, so this names the same file as "/" and must get the same
  // filled index.
  EXPECT_EQ(page_asset_response(page, "//index.html")->bytes, index->bytes);
  auto ext = page_asset_response(page, "/ext/a.js");
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->bytes, "export {};");
}

TEST(PageAssets, PathsThatAreNotPlainNamesFindNothing) {
  PageSettings page;
  fill(page);
  // An empty component is refused inside a path ("/js//app.js") and at its end ("/ext/"), although
  // extra slashes at the front are accepted. The NUL case passes its length, 12: ten characters of
  // "/js/app.js", the NUL and the "x". Without the length the string would end at the NUL and be a
  // plain name.
  for (const std::string& bad : std::vector<std::string>{"/js/../index.html", "/./index.html", "/js//app.js", "/js\\app.js",
                          std::string("/js/app.js\0x", 12), "/ext/../index.html", "/ext/"}) {
    EXPECT_FALSE(page_asset_response(page, bad)) << bad;
  }
}

TEST(PageAssets, DevelopmentFoldersComeFirstButNeverThroughALinkOut) {
  qiv::testing::TempDir dir;
  dir.write("web/js/app.js", "// from the web folder");
  dir.write("assets/a.js", "// from the assets folder");
  dir.write("secret.txt", "private");
  fs::create_symlink(dir / "secret.txt", dir / "web" / "leak.txt");
  // This link leads to the parent of the web folder, so "/up/secret.txt" is made of plain names
  // but resolves outside. It exercises a linked directory, where leak.txt is a linked file.
  fs::create_symlink(dir.path(), dir / "web" / "up");
  PageSettings page;
  fill(page);
  page.web_folder = (dir / "web").string();
  page.assets_folder = (dir / "assets").string();
  EXPECT_EQ(page_asset_response(page, "/js/app.js")->bytes, "// from the web folder");
  EXPECT_EQ(page_asset_response(page, "/ext/a.js")->bytes, "// from the assets folder");
  EXPECT_TRUE(page_asset_response(page, "/css/workspace.css"));  // the built-in page behind it
  EXPECT_FALSE(page_asset_response(page, "/leak.txt"));
  EXPECT_FALSE(page_asset_response(page, "/up/secret.txt"));
  {
    // The block must end before the next request: page_asset_response takes the same mutex shared,
    // and this thread may not do that while it holds it exclusively.
    std::unique_lock lock(page.release_mutex);
    page.installed_release = InstalledRelease{.version = "2", .files = {{"js/app.js", "// released"}}};
  }
  // The web folder still has its own js/app.js, so this answer shows the release going ahead of
  // it.
  EXPECT_EQ(page_asset_response(page, "/js/app.js")->bytes, "// released");
}

// A file that cannot be opened reads as an empty string, so a missing source shows up as a
// difference in bytes from a built-in file that has content.
std::string file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// What is built in is exactly the page's own files and its vendor libraries,
// byte for byte, in the order the lookup needs; nothing of node_modules but
// the libraries the page serves.
TEST(PageAssets, TheBuiltInFilesAreThePagesOwnAndItsLibraries) {
  const auto files = embedded_page_files();
  // embedded_page_file finds entries by binary search, so an entry out of order could be present
  // and still not be found.
  EXPECT_TRUE(std::ranges::is_sorted(files, {}, &EmbeddedFile::path));
  for (const EmbeddedFile& file : files) {
    const std::string_view path = file.path;
    EXPECT_TRUE(path == "index.html" || path == "file_frame.html" || path.starts_with("css/") || path.starts_with("js/") ||
                path.starts_with("vendor/"))
        << path;
    if (!path.starts_with("vendor/")) {
      // Compares the table's raw bytes, not a served answer, because index.html has its
      // placeholders filled when it is served. Vendor files are left to the list below, as their
      // sources have other paths.
      EXPECT_EQ(file.bytes, file_bytes(fs::path(QIV_PAGE_DIR) / path)) << path;
    }
  }
  const std::vector<std::pair<std::string_view, std::string_view>> libraries = {
      {"vendor/mermaid.min.js", "node_modules/mermaid/dist/mermaid.min.js"},
      {"vendor/pdf.mjs", "node_modules/pdfjs-dist/build/pdf.min.mjs"},
      {"vendor/pdf.worker.mjs", "node_modules/pdfjs-dist/build/pdf.worker.min.mjs"},
      {"vendor/maplibre/maplibre-gl.mjs", "node_modules/maplibre-gl/dist/maplibre-gl.mjs"},
      {"vendor/maplibre/maplibre-gl-worker.mjs", "node_modules/maplibre-gl/dist/maplibre-gl-worker.mjs"},
      {"vendor/maplibre/maplibre-gl.css", "node_modules/maplibre-gl/dist/maplibre-gl.css"},
      {"vendor/ifc/web-ifc-api.js", "node_modules/web-ifc/web-ifc-api.js"},
      {"vendor/ifc/web-ifc.wasm", "node_modules/web-ifc/web-ifc.wasm"},
      {"vendor/three/three.module.js", "node_modules/three/build/three.module.js"},
      {"vendor/three/three.core.js", "node_modules/three/build/three.core.js"},
  };
  PageSettings page;
  for (const auto& [served, from] : libraries) {
    const fs::path source = fs::path(QIV_PAGE_DIR) / from;
    if (!fs::exists(source)) continue;  // a tree without npm's packages serves the page without them
    // These names have no leading slash, which page_relative_path accepts as it does the usual
    // form.
    const auto asset = page_asset_response(page, served);
    ASSERT_TRUE(asset) << served;
    EXPECT_EQ(asset->bytes, file_bytes(source)) << served;
    const std::string_view type = served.ends_with(".css")    ? "text/css"
                                  : served.ends_with(".wasm") ? "application/wasm"
                                                              : "text/javascript";
    // Searching backwards from position 0 can match only at the start, so a charset after the type
    // is allowed, as in "text/css; charset=utf-8".
    EXPECT_EQ(asset->content_type.rfind(type, 0), 0u) << served;
  }
}

}  // namespace
}  // namespace qiv::ui
