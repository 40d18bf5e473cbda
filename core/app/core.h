#pragma once
#include <functional>
#include <memory>
#include <string>

#include "core/app/config.h"

namespace tarnel {

// What a host holds: the core loop on a thread of its own. Messages go in with post() from
// any thread; messages out arrive through `send`, called on the core thread, so a host
// must hand them over to its UI thread itself.
class Core {
 public:
  using Send = std::function<void(std::string message)>;
  Core(CoreConfig config, Send send);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  void post(std::string message);
  // A system notice was clicked: the page opens History at its group. From any thread.
  void showGroup(std::string groupId);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnel
