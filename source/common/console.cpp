/*
 * Prints the error text and searches it for "Bad command" to decide on the usage lines, so that
 * wording matters.
 */
#include "console.hpp"

#include <cstdio>

void report_error(std::ostream& err, const cex& error, const char* program, const char* usage_tail)
{
    const std::string text = error.message();
    err << std::endl << text << std::endl << std::endl;
    if (text.find("Bad command") != std::string::npos)
        err << "Usage:" << std::endl << program << usage_tail << std::endl << std::endl;
}
