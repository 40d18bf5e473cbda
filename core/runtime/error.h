#pragma once
#include <stdexcept>
#include <string>

namespace tarnel {

// A failure carrying one user-facing message; layers prefix their meaning.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// The message text of any exception, as the user is allowed to see it.
std::string messageOf(const std::exception_ptr& error);

}  // namespace tarnel
