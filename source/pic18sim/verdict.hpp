#pragma once

#include "part_memory.hpp"

#include <ostream>
#include <string>

// States whether the part holds what the HEX file says; on a mismatch lists the first
// differences, so that an offset or a lost block shows at once.
void write_verdict(std::ostream& out, const part_comparison& comparison, const std::string& file_name);
