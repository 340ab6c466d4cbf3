#pragma once

#include <string>

// Throws away what waits unread in a pseudo-terminal's terminal end, so that a program that
// opens it next does not read what was meant for the one before (a serial port's driver empties
// its queue on the last close; a pseudo-terminal keeps it). Best effort: nothing happens if the
// terminal cannot be opened.
void discard_terminal_input(const std::string& terminal_path);
