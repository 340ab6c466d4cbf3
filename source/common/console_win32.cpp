/*
 * Makes the choice through _isatty; setvbuf must come before any output.
 */
#include "console.hpp"

#include <cstdio>
#include <io.h>

void set_console_buffering()
{
    if (_isatty(_fileno(stdout)))
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    else
        std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
}
