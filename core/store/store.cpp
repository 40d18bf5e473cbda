/*
 * Checks JSON arguments against an action's parameter specs and keeps a store's named fields and
 * actions. A bound action calls checkArguments first and hands a problem to `refused`, so its
 * function runs only on values that passed. State is read through each field's `read`, while
 * changes go out through `onChange` as a field name, or null for the whole state. Fields refer to
 * each other by position in `fields_`, so a field must be declared before it is named as a source
 * or made editable.
 */
#include "core/store/store.h"

#include <cmath>
#include <stdexcept>

namespace tarnel {
namespace {

constexpr auto npos = static_cast<std::size_t>(-1);

std::string rangeText(const ArgSpec& spec) {
  return "an integer from " + std::to_string(spec.min) + " to " + std::to_string(spec.max);
}

std::string kindText(const ArgSpec& spec) {
  switch (spec.kind) {
    case ArgKind::String:
      return "text";
    case ArgKind::Number:
      return "a number";
    case ArgKind::Integer:
      return rangeText(spec);
    case ArgKind::Boolean:
      return "a boolean";
    case ArgKind::Object:
      return "an object";
    case ArgKind::Array:
      return spec.stringItems ? "an array of texts" : "an array";
    case ArgKind::Any:
      return "a value";
  }
  return "a value";
}

// Whether a JSON number is a whole number within the parameter's range. Decided on the JSON's own
// representation, so no value is cast before it is known to fit.
bool integerFits(const ArgSpec& spec, const Json& value) {
  // Tested before the signed case, because is_number_integer() also holds for unsigned values and
  // a large one would not fit an int64. `min` needs no test here: the specs built by Arg have a
  // `min` of zero or less.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= spec.max;
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    // A negative n skips the cast, which would wrap: for an 8-bit signed parameter, -5 would
    // become a huge number and fail against 127.
    return n >= spec.min && (n < 0 || static_cast<std::uint64_t>(n) <= spec.max);
  }
  if (!value.is_number_float()) return false;
  const double d = value.get<double>();
  // A float with no fraction counts as an integer: 3.0 passes, 3.5 does not.
  if (!std::isfinite(d) || d != std::floor(d)) return false;
  if (d < 0) {
    if (d < -9223372036854775808.0) return false;  // below every int64
    return static_cast<std::int64_t>(d) >= spec.min;
  }
  // `>=`, because 2^64 itself is a valid double but one more than the largest uint64.
  if (d >= 18446744073709551616.0) return false;  // above every uint64
  return static_cast<std::uint64_t>(d) <= spec.max;
}

bool fits(const ArgSpec& spec, const Json& value) {
  switch (spec.kind) {
    case ArgKind::String:
      return value.is_string();
    case ArgKind::Number:
      return value.is_number() && (!value.is_number_float() || std::isfinite(value.get<double>()));
    case ArgKind::Integer:
      return integerFits(spec, value);
    case ArgKind::Boolean:
      return value.is_boolean();
    case ArgKind::Object:
      return value.is_object();
    case ArgKind::Array:
      if (!value.is_array()) return false;
      if (spec.stringItems)
        for (const auto& item : value)
          if (!item.is_string()) return false;
      return true;
    case ArgKind::Any:
      return true;
  }
  return false;
}

}  // namespace

std::string checkValue(const ArgSpec& spec, const Json& value) {
  return fits(spec, value) ? std::string() : kindText(spec);
}

std::string checkArguments(const std::vector<ArgSpec>& params, const Json& args) {
  if (!args.is_array()) return "arguments must be an array";
  if (args.size() > params.size())
    return "expected at most " + std::to_string(params.size()) + " arguments, got " +
           std::to_string(args.size());
  // Walks the parameters, not the arguments, so that left-out ones are noticed. A null for a
  // required parameter counts as present and goes to checkValue, where only the Any kind takes it.
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& param = params[i];
    const bool present = i < args.size() && !(param.optional && args[i].is_null());
    if (!present) {
      if (param.optional) continue;
      return "argument " + std::to_string(i + 1) + " is missing";
    }
    if (auto must = checkValue(param, args[i]); !must.empty())
      return "argument " + std::to_string(i + 1) + " must be " + must;
  }
  return {};
}

std::string contractKind(const ArgSpec& spec) {
  // Indexed by the enum's value, so the order must match ArgKind.
  static constexpr const char* names[] = {"string", "number", "integer", "boolean",
                                          "object", "array",  "any"};
  return std::string(names[static_cast<int>(spec.kind)]) + (spec.optional ? "?" : "");
}

// The co_return is never reached but makes this a coroutine: the error is thrown when the task is
// awaited, as a failing action's would be, not at the call.
Task<Json> store_detail::refused(std::string problem) {
  throw Error(problem);
  co_return nullptr;
}

Json Store::snapshot() const {
  Json state = Json::object();
  for (const auto& entry : fields_) state[entry.name] = entry.read();
  return state;
}

Json Store::fieldValue(std::string_view name) const { return fields_[checkedIndex(name)].read(); }

std::vector<std::string> Store::fieldNames() const {
  std::vector<std::string> names;
  for (const auto& entry : fields_) names.push_back(entry.name);
  return names;
}

void Store::changed() {
  if (onChange) onChange(*this, nullptr);
}

void Store::changed(std::string_view fieldName) { announce(checkedIndex(fieldName)); }

void Store::changedAt(const void* address) {
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].address == address) return announce(i);
  throw std::logic_error(name_ + " announced a member that is no field");
}

// Sends the field first, then what derives from it, depth first: "count", then "isBig".
// Dependencies must not form a loop, or this would not end.
void Store::announce(std::size_t index) {
  if (!onChange) return;
  onChange(*this, &fields_[index].name);
  for (const auto dependent : fields_[index].dependents) announce(dependent);
}

const Store::ActionEntry* Store::findAction(const std::string& name) const {
  auto it = actions_.find(name);
  return it == actions_.end() ? nullptr : &it->second;
}

void Store::set(const std::string& fieldName, const Json& value) {
  const auto index = indexOf(fieldName);
  if (index == npos || !fields_[index].write) throw Error("Unknown setting \"" + fieldName + "\"");
  // The writer throws before the announcement, so a refused value sends nothing.
  fields_[index].write(value);
  announce(index);
}

void Store::makeEditable(const std::string& name, std::function<void(const Json&)> write) {
  fields_[checkedIndex(name)].write = std::move(write);
  // Bound once, with the first editable field; a "set" action the store declared earlier stays.
  if (!actions_.count("set"))
    action("set", [this](std::string fieldName, Json value) { set(fieldName, value); });
}

void Store::addEntry(std::string name, const void* address, std::function<Json()> read) {
  if (indexOf(name) != npos)
    throw std::logic_error(name_ + " declares the field \"" + name + "\" twice");
  fields_.push_back(FieldEntry{std::move(name), address, std::move(read), {}, {}});
}

void Store::dependsOn(const std::string& name, std::initializer_list<std::string_view> sources) {
  const auto index = checkedIndex(name);
  // Kept on the source as an index, not a pointer, since `fields_` may move its entries as it
  // grows.
  for (const auto source : sources) fields_[checkedIndex(source)].dependents.push_back(index);
}

std::size_t Store::indexOf(std::string_view name) const {
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].name == name) return i;
  return npos;
}

std::size_t Store::checkedIndex(std::string_view name) const {
  const auto index = indexOf(name);
  if (index == npos) throw std::logic_error(name_ + " has no field \"" + std::string(name) + "\"");
  return index;
}

}  // namespace tarnel
