/*
 * Turns a captured exception into text by rethrowing it and sorting by type.
 */
#include "core/runtime/error.h"

#include <system_error>

#include "core/runtime/cancellation.h"

namespace tarnel {

std::string messageOf(const std::exception_ptr& error) {
  if (isCancellation(error)) return "The operation was aborted";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    // Takes the code's text alone, without the context what() may prepend.
    return e.code().message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "Unknown error";
}

}  // namespace tarnel
