/*
 * Finds embedded files by binary search over one static table and unpacks them on request,
 * decoding afresh on each decompress() call.
 */
#include "src/assets/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <stdexcept>

#include "src/assets/asset_table.h"

namespace tarnel::assets {

std::span<const Asset> all() { return {detail::kTable, detail::kTableSize}; }

const Asset* find(std::string_view path) {
  if (path == "/") path = "/index.html";
  const auto table = all();
  const auto it = std::lower_bound(table.begin(), table.end(), path,
                                   [](const Asset& a, std::string_view p) { return a.path < p; });
  // lower_bound yields the first path not less than the requested one, so a miss can land on a
  // neighbour or the end.
  return it != table.end() && it->path == path ? &*it : nullptr;
}

std::string decompress(const Asset& asset) {
  std::string bytes(asset.size, '\0');
  std::size_t size = bytes.size();
  const auto result = BrotliDecoderDecompress(
      asset.compressed.size(), reinterpret_cast<const uint8_t*>(asset.compressed.data()), &size,
      reinterpret_cast<uint8_t*>(bytes.data()));
  // size went in as the buffer's capacity and came back as the bytes written, so a short result
  // fails too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size)
    throw std::runtime_error("Embedded file is damaged: " + std::string(asset.path));
  return bytes;
}

}  // namespace tarnel::assets
