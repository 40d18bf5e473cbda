#pragma once
#include <functional>
#include <string>

namespace tarnel {

// A system notice the host raises for the core (new relevant posts of a watched topic).
struct Notice {
  std::string id;  // one per topic: a newer notice of the same topic replaces the older
  std::string title;
  std::string body;
  std::string groupId;  // what a click on it opens
};

// Raises a notice; called on the core's loop.
using Notify = std::function<void(const Notice&)>;

}  // namespace tarnel
