#pragma once

#include "gpsim_target.hpp"
#include "host_port.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using byte_string = std::vector<std::uint8_t>;

// size bytes from first, each step more than the one before (mod 256).
inline byte_string pattern(std::size_t size, std::uint8_t first, std::uint8_t step = 1)
{
    byte_string result(size);
    for (std::size_t i = 0; i < size; ++i)
        result[i] = static_cast<std::uint8_t>(first + step * i);
    return result;
}

inline byte_string all_byte_values()
{
    return pattern(256, 0);
}

inline byte_string slice(const byte_string& data, std::size_t offset, std::size_t size)
{
    return byte_string(data.begin() + static_cast<std::ptrdiff_t>(offset),
                       data.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

inline std::string firmware(const std::string& name)
{
    return std::string(FIRMWARE_DIR) + "/" + name + ".hex";
}

// The rate the rig's firmware (firmware/part_setup.inc) sets the part's serial port to for the
// wanted one at the clock: the nearest its baud rate generator makes, with BRG16 = BRGH = 1 on
// an EUSART, BRGH = 1 on a plain USART.
double serial_rate(const part_info& part, double clock_hz, unsigned wanted);

// Options for the part at the clock, the line at the rate its firmware sets.
std::function<void(gpsim_target_options&)> part_at(const part_info& part, double clock_hz, unsigned wanted_baud);

// A test's own rig: a gpsim_target in a fresh directory (link "ttyPIC", dumps in "dump").
// gpsim's output is shown when the test fails.
class rig_test : public testing::Test
{
protected:
    gpsim_target& start(const std::vector<std::string>& hex_files,
                        const std::function<void(gpsim_target_options&)>& adjust = {});
    gpsim_target& target() { return *m_target; }
    std::string link() const { return m_dir.file("ttyPIC"); }
    std::string dump_dir() const { return m_dir.file("dump"); }
    byte_string dump_file(const std::string& name) const { return read_dump_file(dump_dir(), name); }
    // An "old application" for a part to hold before the test: 64-byte program rows by address
    // and data EEPROM bytes, written as a HEX file.
    std::string old_application(const std::map<std::uint32_t, byte_string>& rows,
                                const std::map<std::uint8_t, std::uint8_t>& eeprom = {});
    void TearDown() override;

    temp_dir m_dir;
    std::unique_ptr<gpsim_target> m_target;
};

// The monitor firmware's commands (firmware/monitor.asm), through the host's end of the line.
class monitor
{
public:
    struct timed_result
    {
        std::uint8_t eecon1 = 0;
        unsigned cycles = 0; // TMR0 across the operation
    };

    explicit monitor(host_port& port) : m_port(port) {}

    timed_result erase(std::uint16_t address);
    void load(std::uint16_t address, const byte_string& data);
    timed_result write(std::uint16_t address);
    std::uint8_t write_with_broken_unlock(std::uint16_t address);
    byte_string read(std::uint16_t address, std::size_t count); // 1 to 256 bytes
    // TBLPTRU for the table commands after it, and EEADRH for the EEPROM commands (on parts
    // with more than 256 bytes of data EEPROM).
    void select_upper(std::uint8_t upper);
    void select_eeprom_high(std::uint8_t high);
    std::uint8_t eeprom_read(std::uint8_t address);
    byte_string send_all();
    unsigned verify_all(const byte_string& sent);
    std::uint8_t jump(std::uint16_t address);

    struct eeprom_result
    {
        std::uint8_t eecon1 = 0;
        std::uint8_t pir2 = 0;
        unsigned cycles = 0;
        unsigned polls = 0; // times the firmware found WR still set
    };
    eeprom_result eeprom_write(std::uint8_t address, std::uint8_t value);

private:
    byte_string ask(const byte_string& command, std::size_t answer);
    timed_result timed(char command, std::uint16_t address);

    host_port& m_port;
};
