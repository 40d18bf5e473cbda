#include "src/host/page_gate.h"

#include "core/runtime/json.h"

namespace tarnel {

PageGate::Verdict PageGate::admit(const std::string& message) {
  if (!awaitingSnapshot_) return Verdict::Deliver;
  // Only read while a new page waits: the rest of the time messages pass untouched.
  const Json parsed = Json::parse(message, nullptr, false);
  if (textAt(parsed, "type") != "snapshot") return Verdict::Drop;
  awaitingSnapshot_ = false;
  return Verdict::DeliverSnapshot;
}

}  // namespace tarnel
