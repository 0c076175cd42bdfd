#pragma once
// serve_until_ctrl_c: runs the server until the first Ctrl-C (SIGINT, which
// on Windows is the console's Ctrl-C event), then shuts it down gracefully:
// no new connections, the open ones finish. Ctrl-C is caught only from the
// moment serving starts and only once; before, and from the moment the
// drain begins, it gets the default handling and ends the process at once.
//
// When the notification cannot be set up, the shutdown starts at once,
// without a report: the server stops before serving anything and the call
// returns normally. `signal_number` is SIGINT in the program; a test gives
// one that cannot be caught.
//
// Runs on the server's acceptor's executor. A server error is thrown, as
// Server::run throws it.

#include "runtime/task.hpp"

#include <csignal>

namespace vlq {

namespace http {
class Server;
}  // namespace http

Task<void> serve_until_ctrl_c(http::Server& server, int signal_number = SIGINT);

}  // namespace vlq
