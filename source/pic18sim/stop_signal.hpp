#pragma once

// Turns SIGINT, SIGTERM and SIGHUP into a request to stop that the waits of the program notice
// within their next time-out, so that the normal unwinding still removes the link and closes the line.
void install_stop_handlers();
bool stop_requested();
