#pragma once
// Coroutine vocabulary of the core: every operation is an asio awaitable on the core loop.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

namespace tarnel {

template <class T = void>
using Task = asio::awaitable<T>;

using asio::use_awaitable;

}  // namespace tarnel
