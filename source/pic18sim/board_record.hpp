#pragma once

#include <optional>
#include <string>

// The board a dump was taken from, kept beside its memory files (board.txt), so that the part
// powers up again as the same part at the same clock and rate: a dump of one part run as another,
// or at another clock, never answers at the line's rate, and looks like a fault of the host.
struct board_record
{
    std::string part;        // as part_table.hpp's part_name_of gives it: "18f46k22"
    double clock_mhz = 0;    // Fosc, after any PLL
    int baud = 0;            // the bootloader's line rate
    std::string bootloader;  // the file it ran first, as the user named it; empty when unknown
};

inline const char* const board_record_file = "board.txt";

// Writes DIRECTORY/board.txt, whole or not at all (under a temporary name, then renamed). Throws
// std::runtime_error when it cannot.
void write_board_record(const std::string& directory, const board_record& board);

// The record in DIRECTORY/board.txt; nothing when the file is not there (a dump written before
// boards were recorded). Throws std::runtime_error, naming the line, for a record that is not
// one.
std::optional<board_record> read_board_record(const std::string& directory);
