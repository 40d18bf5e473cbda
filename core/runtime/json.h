#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace tarnel {

// Field order is part of the stored and sent forms, so every JSON value keeps insertion order.
using Json = nlohmann::ordered_json;

// The text at `key` of an object; empty when the value is no object or holds no text there.
inline std::string textAt(const Json& value, const char* key) {
  if (!value.is_object()) return {};
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The value at `key` of an object; null when the value is no object or has no such key.
inline const Json& memberAt(const Json& value, const char* key) {
  static const Json none;
  if (!value.is_object()) return none;
  const auto it = value.find(key);
  return it != value.end() ? *it : none;
}

}  // namespace tarnel
