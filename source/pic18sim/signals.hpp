#pragma once

// SIGINT, SIGTERM and SIGHUP become a request to stop, SIGUSR1 one to dump the part's memory,
// SIGUSR2 one to start the part without waiting for the host: flags the program's loop looks at
// between its short waits, so that it stops in order (dump, gpsim ended, link removed).
void install_signal_handlers();
bool stop_requested();
// True once for each request.
bool take_dump_request();
bool take_start_request();
