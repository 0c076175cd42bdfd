#pragma once
// Task<T>: the coroutine type of the program, boost::asio::awaitable<T> on
// the default executor. Declared here without Asio's headers so that the
// headers of the lower layers stay light; a .cpp file that defines or
// awaits a Task includes <boost/asio/awaitable.hpp>.

namespace boost::asio {
class any_io_executor;
class thread_pool;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace vlq {

template <class T>
using Task = boost::asio::awaitable<T, boost::asio::any_io_executor>;

// The runtime's pool for blocking work (vault calls, file locks).
using BlockingPool = boost::asio::thread_pool;

}  // namespace vlq
