/*
 * Holds the asset table against the files of the web build directory TARNEL_WEB_DIST, read from
 * disk when the test runs. The checks go both ways: each built file must be in the table, and the
 * table may hold nothing more. Lookup by path, unpacking and the choice of media type are then
 * tested on their own.
 */
#include "src/assets/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace tarnel::assets {
namespace {

// Keys are spelled as the table spells paths: relative to the build directory, with forward
// slashes and a leading one, so assets/app.js becomes /assets/app.js.
std::map<std::string, std::string> builtFiles() {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(TARNEL_WEB_DIST)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files["/" + entry.path().lexically_relative(TARNEL_WEB_DIST).generic_string()] = bytes.str();
  }
  return files;
}

// Kept apart from mediaType(), so a wrong type there cannot confirm itself. A new kind of file in
// the build needs an entry here unless it is served as application/octet-stream.
std::string_view expectedType(const std::string& path) {
  static const std::map<std::string, std::string_view> types{
      {".html", "text/html"},    {".css", "text/css"},     {".js", "text/javascript"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},    {".json", "application/json"},
      {".woff2", "font/woff2"},  {".ico", "image/x-icon"},
  };
  const auto it = types.find(fs::path(path).extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

TEST(AssetTable, HoldsEveryBuiltFileWithItsBytesAndType) {
  const auto files = builtFiles();
  ASSERT_FALSE(files.empty());
  // Equal counts, with each file found below, leave no room for an entry whose file is no longer
  // built.
  EXPECT_EQ(all().size(), files.size());
  for (const auto& [path, bytes] : files) {
    SCOPED_TRACE(path);
    const auto* asset = find(path);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->mediaType, expectedType(path));
    EXPECT_EQ(asset->size, bytes.size());
    EXPECT_EQ(decompress(*asset), bytes);
  }
  // The interface is a document, scripts and a stylesheet; each must be there.
  const auto hasType = [&](std::string_view type) {
    return std::any_of(all().begin(), all().end(),
                       [&](const Asset& a) { return a.mediaType == type; });
  };
  EXPECT_TRUE(hasType("text/javascript"));
  EXPECT_TRUE(hasType("text/css"));
}

TEST(AssetTable, IsSortedByPathSoLookupsFindEveryEntry) {
  const auto table = all();
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const Asset& a, const Asset& b) { return a.path < b.path; }));
  // The sort check lets equal paths stand side by side; comparing addresses does not, since find()
  // can return only one of the two.
  for (const auto& asset : table) EXPECT_EQ(find(asset.path), &asset);
}

TEST(AssetTable, RootIsTheEntryDocument) {
  const auto* root = find("/");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root, find("/index.html"));
  EXPECT_EQ(root->mediaType, "text/html");
  const auto html = decompress(*root);
  EXPECT_NE(html.find("<div id=\"app\"></div>"), std::string::npos);
  EXPECT_NE(html.find("type=\"module\""), std::string::npos);
}

TEST(AssetTable, UnknownPathsAreAbsent) {
  // Only a whole path matches: not one cut short, one with a slash added, one without its leading
  // slash, or a folder.
  for (const auto* path : {"", "/nope.js", "/index.htm", "/index.html/", "index.html", "/assets"})
    EXPECT_EQ(find(path), nullptr) << path;
}

TEST(AssetTable, DamagedDataIsAnErrorNotGarbage) {
  const Asset damaged{"/x.js", "text/javascript", "not brotli at all", 40};
  EXPECT_THROW(decompress(damaged), std::runtime_error);
  // Intact data of another length is damage too.
  auto wrongSize = *find("/index.html");
  // Only the recorded size of this copy is off, so decompress() has to compare it with what it
  // unpacked.
  wrongSize.size += 1;
  EXPECT_THROW(decompress(wrongSize), std::runtime_error);
}

TEST(MediaType, FollowsTheExtension) {
  // The extension counts in upper case too (.CSS), and a dot in a folder name, as in
  // /folder.d/file, does not start one.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/app-1a2b.js", "text/javascript"},
      {"/assets/style.CSS", "text/css"},
      {"/icon.svg", "image/svg+xml"},
      {"/a.png", "image/png"},
      {"/data.json", "application/json"},
      {"/font.woff2", "font/woff2"},
      {"/LICENSE", "application/octet-stream"},
      {"/folder.d/file", "application/octet-stream"},
      {"/archive.unknown", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mediaType(path), type) << path;
}

}  // namespace
}  // namespace tarnel::assets
