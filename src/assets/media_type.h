#pragma once
#include <string_view>

namespace tarnel::assets {

// The media type a file is served with, chosen by its extension
// ("application/octet-stream" when unknown).
std::string_view mediaType(std::string_view path);

}  // namespace tarnel::assets
