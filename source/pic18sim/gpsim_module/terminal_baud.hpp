#pragma once

// The rate set on a terminal, in Bd, any rate included (termios2); 0 if it cannot be read. On a
// pseudo-terminal's controlling end the termios requests act on the terminal end: the rate there
// is the one its program set, as it would on a serial port.
double terminal_baud(int fd);
