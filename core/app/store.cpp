/*
 * Checks an action's JSON arguments against its declared parameters, by position. checkArguments()
 * returns the text of the first mismatch, or an empty string when everything fits; fits() decides
 * on the type and kindName() words the complaint.
 */
#include "core/app/store.h"

namespace tarnel {
namespace {

const char* kindName(ArgKind kind) {
  switch (kind) {
    case ArgKind::String:
      return "a string";
    case ArgKind::Number:
      return "a number";
    case ArgKind::Integer:
      return "an integer";
    case ArgKind::Boolean:
      return "a boolean";
    case ArgKind::Object:
      return "an object";
    case ArgKind::Array:
      return "an array";
    case ArgKind::Any:
      return "a value";
  }
  return "a value";
}

bool fits(ArgKind kind, const Json& value) {
  switch (kind) {
    case ArgKind::String:
      return value.is_string();
    case ArgKind::Number:
      return value.is_number();
    case ArgKind::Integer:
      // A float with no fraction counts as an integer: 3.0 survives the round trip through
      // int64_t, while 3.5 comes back as 3.0 and is refused.
      return value.is_number_integer() ||
             (value.is_number_float() &&
              value.get<double>() == double(int64_t(value.get<double>())));
    case ArgKind::Boolean:
      return value.is_boolean();
    case ArgKind::Object:
      return value.is_object();
    case ArgKind::Array:
      return value.is_array();
    case ArgKind::Any:
      return true;
  }
  return false;
}

}  // namespace

std::string checkArguments(const std::vector<ArgSpec>& params, const Json& args) {
  if (!args.is_array()) return "arguments must be an array";
  if (args.size() > params.size())
    return "expected at most " + std::to_string(params.size()) + " arguments, got " +
           std::to_string(args.size());
  // Walks the parameters, not the arguments, so that missing ones are noticed. With a string and
  // an optional number declared, ["a"] and ["a", null] pass, [] reports argument 1 as missing, and
  // [null] says it must be a string.
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& param = params[i];
    const bool present = i < args.size() && !(param.optional && args[i].is_null());
    if (!present) {
      if (param.optional) continue;
      return "argument " + std::to_string(i + 1) + " is missing";
    }
    if (!fits(param.kind, args[i]))
      return "argument " + std::to_string(i + 1) + " must be " + kindName(param.kind);
  }
  return {};
}

}  // namespace tarnel
