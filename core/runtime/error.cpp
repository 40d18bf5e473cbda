#include "core/runtime/error.h"

#include <asio/error.hpp>
#include <system_error>

namespace tarnel {

std::string messageOf(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return "The operation was aborted";
    return e.code().message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "Unknown error";
}

}  // namespace tarnel
