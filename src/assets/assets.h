#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "src/assets/media_type.h"

namespace tarnel::assets {

// One built interface file, compressed with Brotli at build time.
struct Asset {
  std::string_view path;       // request path, beginning with "/"
  std::string_view mediaType;  // Content-Type to serve it with
  std::string_view compressed;
  std::size_t size;  // bytes after decompression
};

// The asset for a request path (without query); "/" gives the entry document "/index.html".
// nullptr when the path is not in the table.
const Asset* find(std::string_view path);
// The file's bytes; throws std::runtime_error when the embedded data is damaged.
std::string decompress(const Asset& asset);
// Every asset, sorted by path.
std::span<const Asset> all();

// The policy both hosts serve the interface with: only the app's own scripts and styles, no
// inline scripts, images also from https and data:, no plug-ins, frames or <base>. The
// browser host's page talks to its host over HTTP, so only it may connect (to itself).
inline constexpr std::string_view kDesktopContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' https: data:; "
    "font-src 'self'; connect-src 'none'; object-src 'none'; frame-src 'none'; "
    "base-uri 'none'; form-action 'none'";
inline constexpr std::string_view kBrowserContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' https: data:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; frame-src 'none'; "
    "base-uri 'none'; form-action 'none'";

}  // namespace tarnel::assets
