/*
 * Lets isatty pick stdout's buffering; setvbuf requires calling this before any output.
 */
#include "console.hpp"

#include <cstdio>
#include <unistd.h>

void set_console_buffering()
{
    if (isatty(fileno(stdout)))
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    else
        std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
}
