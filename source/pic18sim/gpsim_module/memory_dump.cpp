#include "memory_dump.hpp"

#include "part_table.hpp"

#include <gpsim/16bit-processors.h>
#include <gpsim/pic-processor.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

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

void write_memory_dump(_16bit_processor& cpu, const part_info& part, const std::string& directory,
                       const std::string& config_image, const std::vector<std::uint8_t>& eeprom)
{
    std::vector<std::uint8_t> program(part.flash_bytes);
    for (unsigned address = 0; address < part.flash_bytes; address += 2) {
        const unsigned word = cpu.pma->get_rom(address);
        program[address] = static_cast<std::uint8_t>(word);
        program[address + 1] = static_cast<std::uint8_t>(word >> 8);
    }
    if (eeprom.size() != part.eeprom_bytes)
        throw std::logic_error("the data EEPROM is not the part's size");
    std::vector<std::uint8_t> config(config_bytes, 0xFF);
    for (unsigned i = 0; i < config_bytes && i < config_image.size(); ++i)
        config[i] = static_cast<std::uint8_t>(config_image[i]);
    write_whole(directory, dump_files::program, program);
    write_whole(directory, dump_files::eeprom, eeprom);
    write_whole(directory, dump_files::config, config);
}
