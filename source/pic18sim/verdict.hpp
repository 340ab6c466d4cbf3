#pragma once

#include "part_memory.hpp"

#include <ostream>
#include <string>

// States whether the part holds what the HEX file says; on a mismatch lists the first
// differences, so that an offset or a lost block shows at once. When no block arrived (uploaded
// false) it says so first: the part still holding the file from before is no upload's result.
void write_verdict(std::ostream& out, const part_comparison& comparison, const std::string& file_name,
                   bool uploaded = true);
