// The one translation unit that compiles Asio and Beast for the whole
// program. Every target that includes them builds with
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION
// (public definitions of vlq_runtime), so the libraries' own code is
// compiled here once instead of in every file.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
