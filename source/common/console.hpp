#pragma once

#include "cex.hpp"

#include <ostream>

// Standard output is unbuffered on a console, so progress without a line end shows at once,
// and buffered when redirected to a file or a pipe.
void set_console_buffering();

// Writes a cex to the error stream in the format both programs share, with the usage lines
// when the message is about a bad command line.
void report_error(std::ostream& err, const cex& error, const char* program, const char* usage_tail);
