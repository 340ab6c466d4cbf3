#include "rig_fixture.hpp"

#include "part_memory.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

double serial_rate(const part_info& part, double clock_hz, unsigned wanted)
{
    // As the assembler computes it: integer division, rounded to the nearest divider.
    const auto clock = static_cast<std::uint64_t>(clock_hz);
    const unsigned scale = part.serial == serial_port::eusart ? 4 : 16;
    const std::uint64_t divider = (clock / scale + wanted / 2) / wanted;
    return clock_hz / static_cast<double>(scale * divider);
}

std::function<void(gpsim_target_options&)> part_at(const part_info& part, double clock_hz, unsigned wanted_baud)
{
    return [&part, clock_hz, wanted_baud](gpsim_target_options& options) {
        options.processor = part.name;
        options.clock_hz = clock_hz;
        options.baud = serial_rate(part, clock_hz, wanted_baud);
    };
}

gpsim_target& rig_test::start(const std::vector<std::string>& hex_files,
                              const std::function<void(gpsim_target_options&)>& adjust)
{
    std::filesystem::create_directories(dump_dir());
    gpsim_target_options options;
    options.link = link();
    options.hex_files = hex_files;
    options.dump_dir = dump_dir();
    options.time_limit = std::chrono::seconds(60);
    if (adjust)
        adjust(options);
    m_target = std::make_unique<gpsim_target>(options);
    return *m_target;
}

std::string rig_test::old_application(const std::map<std::uint32_t, byte_string>& rows,
                                      const std::map<std::uint8_t, std::uint8_t>& eeprom)
{
    part_memory memory;
    memory.program.assign(0x10000, 0xFF);
    memory.eeprom.assign(256, 0xFF);
    for (const auto& [address, data] : rows) {
        if (address % 64 != 0 || address < bootloader_end || data.size() != 64)
            throw std::logic_error("an old application row must be a whole row above 0x200");
        std::copy(data.begin(), data.end(), memory.program.begin() + address);
    }
    for (const auto& [address, value] : eeprom)
        memory.eeprom[address] = value;
    const std::string path = m_dir.file("old-application.hex");
    std::ofstream out(path);
    write_hex_file(out, memory);
    return path;
}

void rig_test::TearDown()
{
    if (HasFailure() && m_target)
        std::cerr << "gpsim's output:\n" << m_target->gpsim_output() << "\n";
}

byte_string monitor::ask(const byte_string& command, std::size_t answer)
{
    const byte_string received = m_port.ask(command, answer);
    if (received.size() != answer)
        throw std::runtime_error("the monitor answered " + std::to_string(received.size()) + " of " +
                                 std::to_string(answer) + " bytes to command " + std::string(1, command[0]));
    return received;
}

monitor::timed_result monitor::timed(char command, std::uint16_t address)
{
    const byte_string answer = ask({static_cast<std::uint8_t>(command), static_cast<std::uint8_t>(address >> 8),
                                    static_cast<std::uint8_t>(address)},
                                   3);
    return timed_result{answer[0], unsigned{answer[1]} << 8 | answer[2]};
}

monitor::timed_result monitor::erase(std::uint16_t address)
{
    return timed('E', address);
}

void monitor::load(std::uint16_t address, const byte_string& data)
{
    byte_string command(4 + data.size());
    command[0] = 'L';
    command[1] = static_cast<std::uint8_t>(address >> 8);
    command[2] = static_cast<std::uint8_t>(address);
    command[3] = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), command.begin() + 4);
    if (ask(command, 1) != byte_string{'K'})
        throw std::runtime_error("the monitor did not confirm the load");
}

monitor::timed_result monitor::write(std::uint16_t address)
{
    return timed('W', address);
}

std::uint8_t monitor::write_with_broken_unlock(std::uint16_t address)
{
    return ask({'N', static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)}, 1)[0];
}

byte_string monitor::read(std::uint16_t address, std::size_t count)
{
    return ask({'R', static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                static_cast<std::uint8_t>(count)},
               count);
}

void monitor::select_upper(std::uint8_t upper)
{
    if (ask({'U', upper}, 1) != byte_string{'K'})
        throw std::runtime_error("the monitor did not confirm TBLPTRU");
}

void monitor::select_eeprom_high(std::uint8_t high)
{
    if (ask({'G', high}, 1) != byte_string{'K'})
        throw std::runtime_error("the monitor did not confirm EEADRH");
}

monitor::eeprom_result monitor::eeprom_write(std::uint8_t address, std::uint8_t value)
{
    const byte_string answer = ask({'P', address, value}, 6);
    return eeprom_result{answer[0], answer[1], unsigned{answer[2]} << 8 | answer[3], unsigned{answer[4]} << 8 | answer[5]};
}

std::uint8_t monitor::eeprom_read(std::uint8_t address)
{
    return ask({'Q', address}, 1)[0];
}

byte_string monitor::send_all()
{
    return ask({'S'}, 256);
}

unsigned monitor::verify_all(const byte_string& sent)
{
    byte_string command(1 + sent.size(), 'V');
    std::copy(sent.begin(), sent.end(), command.begin() + 1);
    const byte_string answer = ask(command, 2);
    return unsigned{answer[0]} << 8 | answer[1];
}

std::uint8_t monitor::jump(std::uint16_t address)
{
    return ask({'J', static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)}, 1)[0];
}
