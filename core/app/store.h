#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/runtime/json.h"
#include "core/runtime/task.h"

namespace tarnel {

// The kinds of argument an action accepts; checked before the action runs.
enum class ArgKind { String, Number, Integer, Boolean, Object, Array, Any };

struct ArgSpec {
  ArgKind kind;
  bool optional = false;  // may be left out (trailing) or null
};

// A store as the page sees it: observable state, named actions, and a change signal.
// Stores and services live on the core loop only.
class Store {
 public:
  using Action = std::function<Task<Json>(const Json& args)>;
  struct ActionEntry {
    std::vector<ArgSpec> params;
    Action run;
  };

  explicit Store(std::string name) : name_(std::move(name)) {}
  virtual ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& name() const { return name_; }
  // The whole observable state, derived values included.
  virtual Json state() const = 0;

  // Announces a change; the bridge sends the difference once the loop turn ends.
  void changed() {
    if (onChange) onChange(*this, nullptr);
  }
  // Announces that only one top-level field changed: the bridge then rebuilds and compares
  // just that field, which keeps a large store's patches cheap to make.
  void changed(const std::string& fieldName) {
    if (onChange) onChange(*this, &fieldName);
  }
  // One top-level field of state(); stores with large state build it on its own.
  virtual Json field(const std::string& name) const { return state().value(name, Json()); }
  std::function<void(Store&, const std::string* fieldName)> onChange;

  void action(const std::string& name, std::vector<ArgSpec> params, Action run) {
    actions_[name] = ActionEntry{std::move(params), std::move(run)};
  }
  const ActionEntry* findAction(const std::string& name) const {
    auto it = actions_.find(name);
    return it == actions_.end() ? nullptr : &it->second;
  }

 private:
  std::string name_;
  std::map<std::string, ActionEntry> actions_;
};

// Empty when the arguments fit the parameters, else a text saying what is wrong.
std::string checkArguments(const std::vector<ArgSpec>& params, const Json& args);

}  // namespace tarnel
