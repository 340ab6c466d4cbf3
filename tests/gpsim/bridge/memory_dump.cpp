#include "memory_dump.hpp"

#include <gpsim/16bit-processors.h>
#include <gpsim/eeprom.h>
#include <gpsim/pic-processor.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

constexpr unsigned program_bytes = 0x10000;
constexpr unsigned eeprom_bytes = 256;
constexpr unsigned config_first = 0x300000;
constexpr unsigned config_bytes = 14;

void write_whole(const std::string& directory, const char* name, const std::vector<std::uint8_t>& content)
{
    const std::string path = directory + "/" + name;
    const std::string temporary = path + ".part";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr)
        throw std::runtime_error("cannot write " + temporary + ": " + std::strerror(errno));
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    if (std::fclose(file) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

} // namespace

void write_memory_dump(_16bit_processor& cpu, const std::string& directory, const std::string& config_image)
{
    std::vector<std::uint8_t> program(program_bytes);
    for (unsigned address = 0; address < program_bytes; address += 2) {
        const unsigned word = cpu.pma->get_rom(address);
        program[address] = static_cast<std::uint8_t>(word);
        program[address + 1] = static_cast<std::uint8_t>(word >> 8);
    }
    std::vector<std::uint8_t> eeprom(eeprom_bytes, 0xFF);
    EEPROM* data = cpu.get_eeprom();
    for (unsigned address = 0; address < eeprom_bytes && data != nullptr && address < data->get_rom_size(); ++address)
        eeprom[address] = static_cast<std::uint8_t>(data->get_rom()[address]->get_value());
    std::vector<std::uint8_t> config(config_bytes, 0xFF);
    ConfigMemory* modelled = cpu.getConfigMemory();
    for (unsigned i = 0; i < config_bytes; ++i) {
        if (modelled != nullptr && modelled->getConfigWord(i) != nullptr) {
            // gpsim hands configuration memory out as 16-bit words, the low byte at the even address.
            const unsigned word = cpu.get_config_word((config_first + i) & ~1u);
            config[i] = static_cast<std::uint8_t>((i & 1) != 0 ? word >> 8 : word);
        }
        else if (i < config_image.size()) {
            config[i] = static_cast<std::uint8_t>(config_image[i]);
        }
    }
    write_whole(directory, dump_files::program, program);
    write_whole(directory, dump_files::eeprom, eeprom);
    write_whole(directory, dump_files::config, config);
}
