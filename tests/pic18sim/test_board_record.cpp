#include "board_record.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

TEST(board_record, comes_back_as_it_was_written)
{
    temp_dir dir;
    const board_record written{"18f46k22", 64, 1000000, "bootloader-18f46k22-xtal16-pll-64mhz-1000000.hex"};
    write_board_record(dir.path(), written);
    const std::optional<board_record> read = read_board_record(dir.path());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->part, written.part);
    EXPECT_EQ(read->clock_mhz, written.clock_mhz);
    EXPECT_EQ(read->baud, written.baud);
    EXPECT_EQ(read->bootloader, written.bootloader);

    // A clock that is no whole number of MHz, and no bootloader file known.
    write_board_record(dir.path(), board_record{"18f1320", 7.3728, 57600, ""});
    const std::optional<board_record> again = read_board_record(dir.path());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->clock_mhz, 7.3728);
    EXPECT_EQ(again->bootloader, "");
    EXPECT_FALSE(file_exists(dir.file("board.txt.part")));
}

TEST(board_record, a_dump_without_one_has_none)
{
    temp_dir dir;
    EXPECT_FALSE(read_board_record(dir.path()).has_value());
}

struct broken_record
{
    const char* name;
    const char* text;
    const char* message;
};

void PrintTo(const broken_record& c, std::ostream* os)
{
    *os << c.name;
}

class refuses_a_record : public testing::TestWithParam<broken_record>
{
};

TEST_P(refuses_a_record, naming_what_is_wrong)
{
    temp_dir dir;
    write_file(dir.file("board.txt"), GetParam().text);
    try {
        read_board_record(dir.path());
        FAIL() << "accepted";
    }
    catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    board_record, refuses_a_record,
    testing::Values(broken_record{"no_baud", "part 18f4620\nclock_mhz 40\n", "it needs a part, clock_mhz and baud line"},
                    broken_record{"clock_not_a_number", "part 18f4620\nclock_mhz fast\nbaud 115200\n",
                                  "board.txt line 2: not a board's record: \"clock_mhz fast\""},
                    broken_record{"baud_too_low", "part 18f4620\nclock_mhz 40\nbaud 20\n", "line 3: not a board's record"},
                    broken_record{"unknown_line", "part 18f4620\ncolour blue\n", "line 2: not a board's record"}),
    [](const testing::TestParamInfo<broken_record>& info) { return std::string(info.param.name); });

} // namespace
