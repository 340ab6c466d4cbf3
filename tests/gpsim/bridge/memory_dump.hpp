#pragma once

#include <string>

class _16bit_processor;

// The dump files, all raw binary: program memory 0x0000-0xFFFF (65536 bytes), the first 256 bytes
// of data EEPROM, and the configuration bytes 0x300000-0x30000D (14 bytes).
namespace dump_files {
inline const char* const program = "program.bin";
inline const char* const eeprom = "eeprom.bin";
inline const char* const config = "config.bin";
} // namespace dump_files

// Writes the three files into the directory; each appears whole or not at all (written under a
// temporary name, then renamed), so a reader never sees half a dump. gpsim keeps only the
// configuration bytes it gives meaning to; the others come from config_image (the 14 bytes the
// part was loaded with), or read 0xFF without it. Firmware cannot change them in the rig.
void write_memory_dump(_16bit_processor& cpu, const std::string& directory, const std::string& config_image);
