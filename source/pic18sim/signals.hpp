#pragma once

// SIGINT, SIGTERM and SIGHUP become a request to stop, SIGUSR1 one to dump the part's memory,
// SIGUSR2 one to press the part's reset button (or to start it, while it waits for the host),
// SIGPWR one to switch it off and on: flags the program's loop looks at between its short
// waits, so that it stops in order (dump, gpsim ended, link removed).
void install_signal_handlers();
bool stop_requested();
// True once for each request.
bool take_dump_request();
bool take_reset_request();
bool take_power_cycle_request();
