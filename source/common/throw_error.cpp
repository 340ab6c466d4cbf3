/*
 * Formats into a local buffer, which cex copies before the stack unwinds.
 */
#include "throw_error.hpp"

#include <cstdarg>
#include <cstdio>

void throw_error(const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    throw cex(text);
}
