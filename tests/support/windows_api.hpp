#pragma once
// Windows only: <windows.h> for the tests' helpers, without its min and max
// macros and its rarely used parts.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
