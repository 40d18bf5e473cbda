#pragma once
#include "core/runtime/json.h"

namespace tarnel {

// The RFC 6902 patch that turns `before` into `after`. Its size follows the change: arrays
// are compared after their common ends are set aside, so one inserted, removed or moved
// element costs one operation whatever the array's length.
// Paths start with `root`, a JSON pointer to where the two values sit.
Json diffJson(const Json& before, const Json& after, const std::string& root = "");

// `token` escaped for use in a JSON pointer.
std::string pointerToken(const std::string& token);

}  // namespace tarnel
