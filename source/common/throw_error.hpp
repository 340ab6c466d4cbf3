#pragma once

#include "cex.hpp"

// mingw's plain "printf" archetype is the Microsoft one, which does not know %zu or %lld.
#if defined(__MINGW32__)
#define PRINTF_FORMAT(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#elif defined(__GNUC__)
#define PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define PRINTF_FORMAT(fmt, args)
#endif

// Formats at most 255 characters (the rest is cut) and throws them as a cex.
[[noreturn]] void throw_error(const char* format, ...) PRINTF_FORMAT(1, 2);
