#pragma once
#include <nlohmann/json.hpp>

namespace tarnel {

// Field order is part of the stored and sent forms, so every JSON value keeps insertion order.
using Json = nlohmann::ordered_json;

}  // namespace tarnel
