#pragma once
#include <string>

namespace tarnel {

// The core's outgoing messages on their way to one page. A page that replaces another (a
// reload, a new connection) says hello again and gets a fresh snapshot; until that snapshot,
// whatever the core still sends was meant for the page before and is dropped. Both hosts
// pass every outgoing message through one gate; it is not thread-safe, the host guards it.
class PageGate {
 public:
  enum class Verdict { Drop, Deliver, DeliverSnapshot };

  // `awaitingSnapshot`: whether what comes before the first snapshot is dropped too.
  explicit PageGate(bool awaitingSnapshot = false) : awaitingSnapshot_(awaitingSnapshot) {}

  // A new page has taken over.
  void pageReplaced() { awaitingSnapshot_ = true; }
  // What to do with the next message: drop it, deliver it, or deliver the snapshot that the
  // new page was waiting for.
  Verdict admit(const std::string& message);

 private:
  bool awaitingSnapshot_ = false;
};

}  // namespace tarnel
