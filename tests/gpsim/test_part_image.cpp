#include "part_image.hpp"

#include "run_process.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace {

// The configuration record gpasm writes for the rig's firmware: it starts at 0x300001.
const char* const gpasm_config_hex = ":020000040030CA\n"
                                     ":03000100021F1EBD\n"
                                     ":020005008181F7\n"
                                     ":00000001FF\n";

struct hex_record
{
    std::uint32_t length;
    std::uint32_t offset;
    std::uint32_t type;
};

std::vector<hex_record> records_of(const std::string& hex)
{
    std::vector<hex_record> records;
    std::istringstream lines(hex);
    std::string line;
    while (std::getline(lines, line)) {
        records.push_back(hex_record{static_cast<std::uint32_t>(std::stoul(line.substr(1, 2), nullptr, 16)),
                                     static_cast<std::uint32_t>(std::stoul(line.substr(3, 4), nullptr, 16)),
                                     static_cast<std::uint32_t>(std::stoul(line.substr(7, 2), nullptr, 16))});
    }
    return records;
}

hex_content as_gpsim_reads_it(const part_image& image)
{
    std::ostringstream out;
    write_gpsim_hex(out, image);
    std::istringstream in(out.str());
    return read_hex_file(in, "gpsim hex");
}

class part_image_test : public testing::Test
{
protected:
    std::string write(const std::string& name, const std::string& text)
    {
        write_file(m_dir.file(name), text);
        return m_dir.file(name);
    }

    temp_dir m_dir;
};

TEST_F(part_image_test, every_record_starts_at_an_even_address_with_whole_words)
{
    const part_image image = merge_hex_files({write("config.hex", gpasm_config_hex)});
    std::ostringstream out;
    write_gpsim_hex(out, image);
    for (const hex_record& record : records_of(out.str())) {
        if (record.type != 0x00)
            continue;
        EXPECT_EQ(record.offset % 2, 0u) << out.str();
        EXPECT_EQ(record.length % 2, 0u) << out.str();
    }
    const hex_content read = as_gpsim_reads_it(image);
    EXPECT_EQ(read.at(0x300000), 0xFF); // the other half of the first word
    EXPECT_EQ(read.at(0x300001), 0x02);
    EXPECT_EQ(read.at(0x300002), 0x1F);
    EXPECT_EQ(read.at(0x300003), 0x1E);
    EXPECT_EQ(read.at(0x300004), 0xFF);
    EXPECT_EQ(read.at(0x300005), 0x81);
    EXPECT_EQ(read.at(0x300006), 0x81);
}

TEST_F(part_image_test, bytes_survive_the_rewrite_and_records_keep_within_sixteen_bytes)
{
    part_image image;
    for (std::uint32_t address = 0x1FF1; address < 0x2043; ++address)
        image.bytes[address] = static_cast<std::uint8_t>(address * 7);
    image.bytes[0xFFFF] = 0x12;
    std::ostringstream out;
    write_gpsim_hex(out, image);
    for (const hex_record& record : records_of(out.str())) {
        if (record.type == 0x00) {
            EXPECT_LE(record.offset % 16 + record.length, 16u);
        }
    }
    const hex_content read = as_gpsim_reads_it(image);
    for (const auto& [address, value] : image.bytes)
        EXPECT_EQ(read.at(address), value) << std::hex << address;
    EXPECT_EQ(read.at(0x1FF0), 0xFF);
    EXPECT_EQ(read.at(0x2043), 0xFF);
    EXPECT_EQ(read.at(0xFFFE), 0xFF);
}

TEST_F(part_image_test, eeprom_the_image_does_not_give_is_erased)
{
    part_image image;
    image.bytes[image_eeprom_base + 5] = 0x42;
    image.bytes[image_eeprom_base + 0x3FF] = 0x24;
    const std::vector<std::uint8_t> eeprom = eeprom_content(image, find_part("p18f2620"));
    ASSERT_EQ(eeprom.size(), 1024u);
    for (std::uint32_t i = 0; i < eeprom.size(); ++i)
        EXPECT_EQ(eeprom[i], i == 5 ? 0x42 : i == 0x3FF ? 0x24 : 0xFF) << i;
    // The bridge holds the data EEPROM: gpsim's is the wrong size on some parts.
    EXPECT_EQ(as_gpsim_reads_it(image).count(image_eeprom_base + 5), 0u);
}

struct fit_case
{
    const char* part;
    std::uint32_t address;
    const char* complaint; // empty: the part has the byte
};

void PrintTo(const fit_case& c, std::ostream* out)
{
    *out << c.part << " 0x" << std::hex << c.address;
}

class image_fit : public testing::TestWithParam<fit_case>
{
};

TEST_P(image_fit, bytes_the_part_lacks_are_refused)
{
    part_image image;
    image.bytes[GetParam().address] = 0x00;
    const std::string complaint = GetParam().complaint;
    if (complaint.empty()) {
        EXPECT_NO_THROW(check_image_fits(image, find_part(GetParam().part)));
        return;
    }
    try {
        check_image_fits(image, find_part(GetParam().part));
        FAIL() << "no complaint";
    }
    catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(complaint), std::string::npos) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, image_fit,
    testing::Values(fit_case{"p18f1220", 0x0FFF, ""}, fit_case{"p18f1220", 0x1000, "0x001000, beyond its 4 KiB of flash"},
                    fit_case{"p18f14k22", 0x4000, "beyond its 16 KiB of flash"}, fit_case{"p18f2455", 0x5FFF, ""},
                    fit_case{"p18f2455", 0x6000, "beyond its 24 KiB of flash"}, fit_case{"p18f4620", 0xFFFF, ""},
                    fit_case{"p18f4620", 0x10000, "beyond its 64 KiB of flash"}, fit_case{"p18f2620", 0xF003FF, ""},
                    fit_case{"p18f4520", 0xF00100, "beyond its 256 bytes of data EEPROM"},
                    fit_case{"p18f452", 0x200007, ""}, fit_case{"p18f452", 0x30000D, ""},
                    fit_case{"p18f452", 0x30000E, "outside its memory"}));

TEST_F(part_image_test, a_later_file_wins)
{
    const std::string first = write("first.hex", ":020000040000FA\n:040200001122334450\n:00000001FF\n");
    const std::string second = write("second.hex", ":020000040000FA\n:02020200AABB95\n:00000001FF\n");
    const part_image image = merge_hex_files({first, second});
    EXPECT_EQ(image.bytes.at(0x200), 0x11);
    EXPECT_EQ(image.bytes.at(0x201), 0x22);
    EXPECT_EQ(image.bytes.at(0x202), 0xAA);
    EXPECT_EQ(image.bytes.at(0x203), 0xBB);
}

TEST_F(part_image_test, a_broken_hex_file_is_named)
{
    const std::string broken = write("broken.hex", ":040200001122334451\n:00000001FF\n");
    try {
        merge_hex_files({broken});
        FAIL() << "a checksum error went through";
    }
    catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("broken.hex line 1: checksum mismatch"), std::string::npos)
            << error.what();
    }
}

TEST_F(part_image_test, a_dump_directory_reads_back)
{
    const part_info& part = find_part("p18f4620");
    std::string program(part.flash_bytes, '\xFF');
    program[0x0000] = '\x20';
    program[0x4001] = '\x00'; // a word with one byte programmed is kept whole
    std::string eeprom(part.eeprom_bytes, '\xFF');
    eeprom[7] = '\x07';
    eeprom[0x3FF] = '\x3F';
    std::string config(image_config_size, '\x0F');
    write("program.bin", program);
    write("eeprom.bin", eeprom);
    write("config.bin", config);
    const part_image image = read_dump_directory(m_dir.path(), part);
    EXPECT_EQ(image.bytes.at(0x0000), 0x20);
    EXPECT_EQ(image.bytes.at(0x0001), 0xFF);
    EXPECT_EQ(image.bytes.at(0x4000), 0xFF);
    EXPECT_EQ(image.bytes.at(0x4001), 0x00);
    EXPECT_EQ(image.bytes.count(0x0002), 0u); // erased words are left to the bridge
    EXPECT_EQ(image.bytes.at(image_eeprom_base + 7), 0x07);
    EXPECT_EQ(image.bytes.at(image_eeprom_base + 8), 0xFF);
    EXPECT_EQ(image.bytes.at(image_eeprom_base + 0x3FF), 0x3F);
    EXPECT_EQ(image.bytes.at(image_config_base + 13), 0x0F);
    EXPECT_EQ(image.bytes.size(), 4u + part.eeprom_bytes + image_config_size);

    write("eeprom.bin", eeprom + "x");
    EXPECT_THROW(read_dump_directory(m_dir.path(), part), std::runtime_error);
    // Another part's dump is refused, not cut or padded.
    write("eeprom.bin", eeprom);
    EXPECT_THROW(read_dump_directory(m_dir.path(), find_part("p18f2520")), std::runtime_error);
}

} // namespace
