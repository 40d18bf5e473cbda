/*
 * Maps a path to a media type by isolating the last extension, lowercasing it and scanning a small
 * constant table.
 */
#include "src/assets/media_type.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace tarnel::assets {

namespace {

// Keys are lowercase and have no dot, to match the prepared extension. The array size must equal
// the number of rows: a spare empty row would match a name ending in a dot.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
    {"html", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
}};

}  // namespace

std::string_view mediaType(std::string_view path) {
  // Cutting at the last slash first keeps dots in directories out: "/v1.2/readme" has no
  // extension, while "/a/app.min.JS" gives "js".
  const auto slash = path.find_last_of('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(name.substr(dot + 1));
  // tolower is undefined for negative values other than EOF, hence the unsigned char parameter.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [known, type] : kTypes)
    if (known == extension) return type;
  return "application/octet-stream";
}

}  // namespace tarnel::assets
