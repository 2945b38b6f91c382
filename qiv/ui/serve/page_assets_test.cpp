#include "qiv/ui/serve/page_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::ui {
namespace {

namespace fs = std::filesystem;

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
  EXPECT_EQ(index->bytes.find("{{QIV_"), std::string::npos);
  EXPECT_EQ(page_asset_response(page, "//index.html")->bytes, index->bytes);
  auto ext = page_asset_response(page, "/ext/a.js");
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->bytes, "export {};");
}

TEST(PageAssets, PathsThatAreNotPlainNamesFindNothing) {
  PageSettings page;
  fill(page);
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
    std::unique_lock lock(page.release_mutex);
    page.installed_release = InstalledRelease{.version = "2", .files = {{"js/app.js", "// released"}}};
  }
  EXPECT_EQ(page_asset_response(page, "/js/app.js")->bytes, "// released");
}

}  // namespace
}  // namespace qiv::ui
