#pragma once
#include <exception>

namespace tarnel {

// A reload of the page cancels the work it started: every awaited operation of that work then
// ends with a cancellation. It is no failure: nothing to show, log, store, retry or journal,
// so every catch passes it on untouched. A time limit is not a cancellation; it keeps its own
// text.

// Whether the failure is (or, for a race of two waits, contains) a cancellation.
bool isCancellation(const std::exception_ptr& failure);
// In a catch block: rethrows the cancellation, if the caught failure is one.
void rethrowIfCancelled();
// Ends the current operation as cancelled, for code that learns of it without an awaited
// operation failing (a question whose page went away).
[[noreturn]] void throwCancelled();

}  // namespace tarnel
