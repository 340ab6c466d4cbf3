#include "verdict.hpp"

#include <cstdio>

namespace {

constexpr std::size_t differences_shown = 8;

} // namespace

void write_verdict(std::ostream& out, const part_comparison& comparison, const std::string& file_name)
{
    if (comparison.matches()) {
        char window[64];
        std::snprintf(window, sizeof window, "0x%04X-0x%04X", static_cast<unsigned>(bootloader_end),
                      static_cast<unsigned>(comparison.program_end - 1));
        out << "Verdict: MATCH. The part holds exactly what " << file_name << " says (program memory " << window
            << " and data EEPROM 0x00-0xFF compared).\n";
        return;
    }
    const std::size_t count = comparison.differences.size();
    out << "Verdict: MISMATCH. " << count << (count == 1 ? " byte differs" : " bytes differ") << " from "
        << file_name << ":\n";
    char line[96];
    for (std::size_t i = 0; i < count && i < differences_shown; ++i) {
        const byte_difference& d = comparison.differences[i];
        if (d.programmable)
            std::snprintf(line, sizeof line, "  0x%06X  part 0x%02X  file 0x%02X\n", static_cast<unsigned>(d.address),
                          static_cast<unsigned>(d.part_value), static_cast<unsigned>(d.file_value));
        else
            std::snprintf(line, sizeof line, "  0x%06X  file 0x%02X, but the bootloader cannot program this address\n",
                          static_cast<unsigned>(d.address), static_cast<unsigned>(d.file_value));
        out << line;
    }
    if (count > differences_shown)
        out << "  ... and " << count - differences_shown << " more\n";
}
