#pragma once

// Sets a bit rate that has no termios speed constant on an open terminal whose other settings
// are already made. True when the driver took the rate and reports it back unchanged.
bool set_custom_baud(int fd, int baud);
