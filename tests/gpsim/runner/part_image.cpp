#include "part_image.hpp"

#include "cex.hpp"

#include <fstream>
#include <map>
#include <stdexcept>

namespace {

constexpr std::uint32_t record_bytes = 16;

std::vector<std::uint8_t> read_binary(const std::string& path, std::size_t size)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> content(size);
    if (!in.read(reinterpret_cast<char*>(content.data()), static_cast<std::streamsize>(size)) ||
        in.peek() != std::char_traits<char>::eof())
        throw std::runtime_error(path + " is missing or is not " + std::to_string(size) + " bytes long");
    return content;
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

part_image read_dump_directory(const std::string& directory)
{
    part_image image;
    const auto program = read_binary(directory + "/program.bin", image_program_size);
    for (std::uint32_t address = 0; address < image_program_size; address += 2) {
        if (program[address] != 0xFF || program[address + 1] != 0xFF) {
            image.bytes[address] = program[address];
            image.bytes[address + 1] = program[address + 1];
        }
    }
    const auto eeprom = read_binary(directory + "/eeprom.bin", image_eeprom_size);
    for (std::uint32_t i = 0; i < image_eeprom_size; ++i)
        image.bytes[image_eeprom_base + i] = eeprom[i];
    const auto config = read_binary(directory + "/config.bin", image_config_size);
    for (std::uint32_t i = 0; i < image_config_size; ++i)
        image.bytes[image_config_base + i] = config[i];
    return image;
}

void write_gpsim_hex(std::ostream& out, const part_image& image)
{
    // Whole words, each keyed by its even address.
    std::map<std::uint32_t, std::uint16_t> words;
    auto put_byte = [&words](std::uint32_t address, std::uint8_t value) {
        const auto [slot, fresh] = words.try_emplace(address & ~1u, std::uint16_t{0xFFFF});
        static_cast<void>(fresh);
        const unsigned shift = (address & 1u) * 8;
        slot->second = static_cast<std::uint16_t>((slot->second & ~(0xFFu << shift)) | unsigned{value} << shift);
    };
    for (std::uint32_t i = 0; i < image_eeprom_size; ++i)
        put_byte(image_eeprom_base + i, 0xFF);
    for (const auto& [address, value] : image.bytes)
        put_byte(address, value);

    std::uint32_t upper = 0xFFFFFFFF;
    std::vector<std::uint8_t> data;
    std::uint32_t record_start = 0;
    auto flush = [&] {
        if (!data.empty())
            write_hex_record(out, 0x00, static_cast<std::uint16_t>(record_start & 0xFFFF), data.data(),
                             static_cast<std::uint32_t>(data.size()));
        data.clear();
    };
    for (const auto& [address, word] : words) {
        const bool continues = !data.empty() && address == record_start + data.size() &&
                               address % record_bytes != 0 && (address >> 16) == upper;
        if (!continues) {
            flush();
            if ((address >> 16) != upper) {
                upper = address >> 16;
                const std::uint8_t upper_half[2] = {static_cast<std::uint8_t>(upper >> 8),
                                                    static_cast<std::uint8_t>(upper)};
                write_hex_record(out, 0x04, 0, upper_half, 2);
            }
            record_start = address;
        }
        data.push_back(static_cast<std::uint8_t>(word));
        data.push_back(static_cast<std::uint8_t>(word >> 8));
    }
    flush();
    write_hex_record(out, 0x01, 0, nullptr, 0);
}
