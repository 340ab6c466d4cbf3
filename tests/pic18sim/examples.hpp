#pragma once

#include "run_process.hpp"

#include <string>

// A copy of examples/NAME in the directory.
std::string copy_example(const temp_dir& dir, const std::string& name);
// brimmet 18f HEX; the loader image's path.
std::string convert(const std::string& hex);
// examples/greeting.asm assembled for the part ("18f4620") with a bootloader's settings: its
// oscillator as the ready-made set names it (xtal, xtal-pll, intosc, intosc-pll), clock, crystal
// (0: none) and rate.
// uart: the serial port (1, or 2 on a part with a second).
std::string build_greeting(const temp_dir& dir, const std::string& part, const std::string& oscillator,
                           long clock_hz, long crystal_hz, int baud, int uart = 1);
// The same for any application source of the project's (a path from the source tree's root).
std::string build_application(const temp_dir& dir, const std::string& source, const std::string& part,
                              const std::string& oscillator, long clock_hz, long crystal_hz, int baud, int uart = 1);
