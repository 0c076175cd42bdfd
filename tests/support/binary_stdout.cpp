// Windows test programs write their output in binary mode, so that a line
// ends with a line feed: the test listing that ctest reads would otherwise
// carry a carriage return into every name.

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace {

const bool binary_stdout = [] {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return true;
}();

}  // namespace
