// The one translation unit that compiles Asio (and Beast) for the whole
// program; every other file includes their headers only.
#include <boost/asio/impl/src.hpp>
