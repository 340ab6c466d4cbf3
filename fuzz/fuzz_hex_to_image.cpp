// Arbitrary bytes as a HEX file: every input must end in a finished image or one cex, never a
// crash, a hang or an assertion, and an image must always be one a bootloader can take.
#include "intel_hex_reader.hpp"
#include "pic18_image_builder.hpp"

#include "cex.hpp"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void check_image(const std::string& image)
{
    check(image.size() % record_size == 0);
    bool seen_eeprom = false;
    long previous_block = -1;
    for (std::size_t at = 0; at < image.size(); at += record_size) {
        const auto* r = reinterpret_cast<const std::uint8_t*>(image.data() + at);
        if (r[0] == prog_mem_record_kind) {
            check(!seen_eeprom);
            const long block = r[1] << 8 | r[2];
            check(block % prog_mem_data_size == 0);
            check(block >= static_cast<long>(prog_mem_first));
            check(block > previous_block);
            previous_block = block;
            for (std::uint32_t i = 3 + prog_mem_data_size; i < record_size; ++i)
                check(r[i] == 0);
        }
        else {
            check(r[0] == eeprom_record_kind);
            check(r[1] == 0);
            seen_eeprom = true;
            for (std::uint32_t i = 4; i < record_size; ++i)
                check(r[i] == 0);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The first byte picks the word-wise reader now and then, so that it is fuzzed too.
    const bool word_wise = size > 0 && data[0] == '#';
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    intel_hex_reader reader(in);
    if (word_wise) {
        try {
            std::uint32_t address;
            std::uint16_t value;
            while (reader.read_word(address, value)) {
            }
        }
        catch (const cex&) {
        }
        return 0;
    }
    std::ostringstream out;
    try {
        pic18_image_builder().convert(reader, out);
    }
    catch (const cex& error) {
        check(!error.message().empty());
    }
    check_image(out.str());
    return 0;
}
