#include "core/runtime/cancellation.h"

#include <asio/error.hpp>
#include <asio/multiple_exceptions.hpp>
#include <system_error>

namespace tarnel {
namespace {

// The cancellation inside a failure; a cancelled wait on two things at once (a request and its
// time limit) reports both branches together.
std::exception_ptr cancellationIn(const std::exception_ptr& failure) {
  if (!failure) return nullptr;
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return failure;
  } catch (const asio::multiple_exceptions& e) {
    return cancellationIn(e.first_exception());
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

bool isCancellation(const std::exception_ptr& failure) {
  return cancellationIn(failure) != nullptr;
}

void rethrowIfCancelled() {
  if (const auto cancellation = cancellationIn(std::current_exception()))
    std::rethrow_exception(cancellation);
}

void throwCancelled() { throw std::system_error(make_error_code(asio::error::operation_aborted)); }

}  // namespace tarnel
