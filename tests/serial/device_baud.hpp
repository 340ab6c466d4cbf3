#pragma once

// The bit rate a terminal is set to, as its driver reports it.
int device_baud(int fd);
