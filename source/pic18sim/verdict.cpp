#include "verdict.hpp"

#include <cstdio>

namespace {

constexpr std::size_t differences_shown = 8;

std::string window_text(const part_comparison& comparison)
{
    char window[64];
    std::snprintf(window, sizeof window, "program memory 0x%04X-0x%04X and data EEPROM 0x00-0xFF compared",
                  static_cast<unsigned>(bootloader_end), static_cast<unsigned>(comparison.program_end - 1));
    return window;
}

std::string count_text(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

void write_differences(std::ostream& out, const part_comparison& comparison)
{
    const std::size_t count = comparison.differences.size();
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

} // namespace

void write_verdict(std::ostream& out, const part_comparison& comparison, const std::string& file_name, bool uploaded)
{
    const std::size_t count = comparison.differences.size();
    if (!uploaded) {
        out << "Verdict: NOTHING UPLOADED. No block arrived, so the part holds what it held before";
        if (comparison.matches())
            out << ", which is what " << file_name << " says (" << window_text(comparison) << ").\n";
        else
            out << ", which differs from " << file_name << " in " << count_text(count) << ":\n";
        write_differences(out, comparison);
        return;
    }
    if (comparison.matches()) {
        out << "Verdict: MATCH. The part holds exactly what " << file_name << " says (" << window_text(comparison)
            << ").\n";
        return;
    }
    out << "Verdict: MISMATCH. " << count_text(count) << (count == 1 ? " differs" : " differ") << " from " << file_name
        << ":\n";
    write_differences(out, comparison);
}
