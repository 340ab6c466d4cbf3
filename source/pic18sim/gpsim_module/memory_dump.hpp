#pragma once

#include <cstdint>
#include <string>
#include <vector>

class _16bit_processor;
struct part_info;

// The dump files, all raw binary: the part's program memory from 0 (its flash size), its data
// EEPROM (256 or 1024 bytes) and the configuration bytes 0x300000-0x30000D (14 bytes).
namespace dump_files {
inline const char* const program = "program.bin";
inline const char* const eeprom = "eeprom.bin";
inline const char* const config = "config.bin";
} // namespace dump_files

// Writes the three files into the directory; each appears whole or not at all (written under a
// temporary name, then renamed), so a reader never sees half a dump. The configuration bytes
// are the 14 the part was loaded with (config_image): firmware cannot change them in the rig,
// and gpsim keeps only those it gives meaning to.
void write_memory_dump(_16bit_processor& cpu, const part_info& part, const std::string& directory,
                       const std::string& config_image, const std::vector<std::uint8_t>& eeprom);
