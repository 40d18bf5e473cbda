#pragma once
// The generated table behind assets.h.
#include <cstddef>

#include "src/assets/assets.h"

namespace tarnel::assets::detail {

extern const Asset kTable[];
extern const std::size_t kTableSize;

}  // namespace tarnel::assets::detail
