#pragma once

#include "pic18_part.hpp"

#include <ostream>

// Draws the part on a few lines: one character for each 64-byte block of program memory, 64 to
// a line ("B" the protected bootloader area, "#" written, "." erased), then one line for the
// data EEPROM with one character for every 4 bytes ("#" if any of them was written).
void write_part_map(std::ostream& out, const pic18_part& part);
