#pragma once
// The one result type of the program: a value or an Error, which carries the
// user-facing message and, on HTTP paths, the status to answer with.

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vlq {

struct Error {
  // Both parts are always given, so that a text never converts to an Error
  // by accident (a Result<std::string> built from a text is a value).
  Error() = default;
  Error(std::string message_, std::uint16_t status_)
      : message(std::move(message_)), status(status_) {}

  // An error with one of the program's fixed messages, named explicitly.
  static Error of(std::string_view message_, std::uint16_t status_ = 0) {
    return Error(std::string(message_), status_);
  }

  // One sentence for the user; never a secret, a request body or upstream
  // text.
  std::string message;
  std::uint16_t status = 0;  // the HTTP status to answer with; 0 where none applies

  friend bool operator==(const Error&, const Error&) = default;
};

// Called by Result::value() on an error; only a programming error gets here.
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& loc);

template <class T, class E = Error>
using Result = boost::system::result<T, E>;

}  // namespace vlq
