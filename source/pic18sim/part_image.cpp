#include "part_image.hpp"

#include "cex.hpp"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace {

constexpr std::uint32_t id_base = 0x200000;
constexpr std::uint32_t id_bytes = 8;

std::vector<std::uint8_t> read_binary(const std::string& path, std::size_t size)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> content(size);
    if (!in.read(reinterpret_cast<char*>(content.data()), static_cast<std::streamsize>(size)) ||
        in.peek() != std::char_traits<char>::eof())
        throw std::runtime_error(path + " is missing or is not " + std::to_string(size) + " bytes long");
    return content;
}

std::string hex_address(std::uint32_t address)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%06X", address);
    return text;
}

} // namespace

part_image merge_hex_files(const std::vector<std::string>& paths)
{
    part_image image;
    for (const std::string& path : paths) {
        std::ifstream in(path);
        if (!in)
            throw std::runtime_error("cannot read " + path);
        try {
            for (const auto& [address, value] : read_hex_file(in, path))
                image.bytes[address] = value;
        }
        catch (const cex& error) {
            throw std::runtime_error(error.message());
        }
    }
    return image;
}

void check_image_fits(const part_image& image, const part_info& part)
{
    for (const auto& [address, value] : image.bytes) {
        static_cast<void>(value);
        if (address < part.flash_bytes || (address >= id_base && address < id_base + id_bytes) ||
            (address >= image_config_base && address < image_config_base + image_config_size) ||
            (address >= image_eeprom_base && address < image_eeprom_base + part.eeprom_bytes))
            continue;
        std::string where = "outside its memory";
        if (address < id_base)
            where = "beyond its " + std::to_string(part.flash_bytes / 1024) + " KiB of flash";
        else if (address >= image_eeprom_base && address < image_eeprom_base + 0x10000)
            where = "beyond its " + std::to_string(part.eeprom_bytes) + " bytes of data EEPROM";
        throw std::runtime_error("the memory image has a byte at " + hex_address(address) + ", " + where + " (" +
                                 part.name + ")");
    }
}

part_image read_dump_directory(const std::string& directory, const part_info& part)
{
    part_image image;
    const auto program = read_binary(directory + "/program.bin", part.flash_bytes);
    for (std::uint32_t address = 0; address < part.flash_bytes; address += 2) {
        if (program[address] != 0xFF || program[address + 1] != 0xFF) {
            image.bytes[address] = program[address];
            image.bytes[address + 1] = program[address + 1];
        }
    }
    const auto eeprom = read_binary(directory + "/eeprom.bin", part.eeprom_bytes);
    for (std::uint32_t i = 0; i < part.eeprom_bytes; ++i)
        image.bytes[image_eeprom_base + i] = eeprom[i];
    const auto config = read_binary(directory + "/config.bin", image_config_size);
    for (std::uint32_t i = 0; i < image_config_size; ++i)
        image.bytes[image_config_base + i] = config[i];
    return image;
}

void write_gpsim_hex(std::ostream& out, const part_image& image)
{
    // Whole words: the other half of a word given by one byte is erased.
    hex_content words;
    for (const auto& [address, value] : image.bytes) {
        if (address >= image_eeprom_base)
            continue;
        words.try_emplace(address & ~1u, std::uint8_t{0xFF});
        words.try_emplace(address | 1u, std::uint8_t{0xFF});
        words[address] = value;
    }
    write_hex_content(out, words);
}

std::vector<std::uint8_t> eeprom_content(const part_image& image, const part_info& part)
{
    std::vector<std::uint8_t> eeprom(part.eeprom_bytes, 0xFF);
    for (auto found = image.bytes.lower_bound(image_eeprom_base);
         found != image.bytes.end() && found->first < image_eeprom_base + part.eeprom_bytes; ++found)
        eeprom[found->first - image_eeprom_base] = found->second;
    return eeprom;
}

std::vector<std::uint8_t> config_content(const part_image& image)
{
    std::vector<std::uint8_t> config(image_config_size, 0xFF);
    for (std::uint32_t i = 0; i < image_config_size; ++i) {
        const auto found = image.bytes.find(image_config_base + i);
        if (found != image.bytes.end())
            config[i] = found->second;
    }
    return config;
}
