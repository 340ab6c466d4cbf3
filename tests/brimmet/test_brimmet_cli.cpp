/*
 * Runs the brimmet program as a child process on files in a temporary directory and checks its
 * exit code, the exact text of both output streams and the file it leaves. Cases that need only
 * arguments and one input file are rows of a table, run by one parameterised test that puts the
 * real directory into arguments and expected texts. Those that need a directory or a symbolic link
 * in place of a file are separate tests. Each case makes its own directory, so none relies on
 * another.
 */
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string brimmet = BRIMMET_PATH;
const std::string usage = "Usage:\nbrimmet 16f|18f filename.hex\n\n";
// One data record and the end record. The first reads as length 01, address 0200, type 00, data 11
// and checksum EC: 01 + 02 + 00 + 00 + 11 is 14, and EC brings the sum to 0 modulo 256.
const std::string one_record_hex = ":0102000011EC\n:00000001FF\n";

std::string error_text(const std::string& message)
{
    return "\n" + message + "\n\n";
}

// Rows fill the fields by position, so a new field in the middle shifts the meaning of every row.
struct cli_case
{
    const char* name;
    std::vector<std::string> args; // after the program name; "@" stands for the temporary directory
    std::string input_name;        // written into the directory when not empty
    std::string input;
    int exit_code;
    std::string out;
    std::string err;
    // With a name set, an empty output demands an empty file. Without a name nothing is checked,
    // not even that no file was made.
    std::string output_name; // expected to exist afterwards when not empty
    std::string output;
};

void PrintTo(const cli_case& c, std::ostream* os)
{
    *os << c.name;
}

// Each "@" is replaced, so a row cannot use one literally. Only arguments and the expected stream
// texts pass through here, not file contents.
std::string expand(const std::string& text, const std::string& dir)
{
    std::string result;
    for (char c : text) {
        if (c == '@')
            result += dir;
        else
            result += c;
    }
    return result;
}

// The instantiation prefix makes this suite brimmet/brimmet_cli, apart from the plain brimmet_cli
// tests further down.
class brimmet_cli : public testing::TestWithParam<cli_case>
{
};

TEST_P(brimmet_cli, answers_as_a_user_sees_it)
{
    const cli_case& c = GetParam();
    temp_dir dir;
    // The test is on the name, not the content: a row can ask for an empty input file, and rows
    // about missing input leave the name empty.
    if (!c.input_name.empty())
        write_file(dir.file(c.input_name), c.input);
    std::vector<std::string> argv{"brimmet"};
    for (const auto& a : c.args)
        argv.push_back(expand(a, dir.path()));

    const process_result r = run_process(brimmet, argv);

    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, expand(c.out, dir.path()));
    EXPECT_EQ(r.err, expand(c.err, dir.path()));
    if (!c.output_name.empty()) {
        // Stops here when the file is missing, before its content is read.
        ASSERT_TRUE(file_exists(dir.file(c.output_name)));
        EXPECT_EQ(read_file(dir.file(c.output_name)), c.output);
    }
}

// The expected 128-byte image of one_record_hex: type 1, address 0x0200 high byte first (its low
// byte comes from the zero fill), then 64 data bytes at offsets 3 to 66. Those are 0xFF except the
// first, and the tail stays zero.
std::string block_0x200_with_0x11()
{
    std::string record(128, '\0');
    record[0] = 1;
    record[1] = 2;
    for (int i = 3; i < 67; ++i)
        record[i] = '\xFF';
    record[3] = 0x11;
    return record;
}

// Some rows pin down order and side effects. "17f" with "app.txt" is wrong twice and must report
// the family. A missing file named "Bad command.hex" brings up the usage text although the command
// line is valid. Failed conversions still leave an .ldr file, with the blocks finished before the
// error: in the last row the type 04 record raises the upper address to 1, so the next byte falls
// on 0x10000, after block 0x200 was complete.
INSTANTIATE_TEST_SUITE_P(
    brimmet, brimmet_cli,
    testing::Values(
        cli_case{"no_arguments", {}, "", "", 1, "", error_text("Error: Bad command line arguments") + usage, "", ""},
        cli_case{"three_arguments", {"18f", "a.hex", "b"}, "", "", 1, "", error_text("Error: Bad command line arguments") + usage, "", ""},
        cli_case{"family_is_case_sensitive", {"18F", "@/app.hex"}, "app.hex", one_record_hex, 1, "", error_text("Error: Bad command line.") + usage, "", ""},
        cli_case{"family_checked_before_the_name", {"17f", "app.txt"}, "", "", 1, "", error_text("Error: Bad command line.") + usage, "", ""},
        cli_case{"name_without_a_dot", {"18f", "app"}, "", "", 1, "",
                 error_text("Error: Bad command line: input file name, name must end with .hex") + usage, "", ""},
        cli_case{"name_with_hex_not_last", {"18f", "app.hex.bak"}, "", "", 1, "",
                 error_text("Error: Bad command line: input file name, name must end with .hex") + usage, "", ""},
        cli_case{"missing_input", {"18f", "@/missing.hex"}, "", "", 1, "", error_text("Error: Cannot open input file @/missing.hex"), "", ""},
        cli_case{"missing_input_named_bad_command", {"18f", "@/Bad command.hex"}, "", "", 1, "",
                 error_text("Error: Cannot open input file @/Bad command.hex") + usage, "", ""},
        // A file name is data, never a format.
        cli_case{"percent_signs_in_the_name", {"18f", "@/%s%n%x.hex"}, "", "", 1, "", error_text("Error: Cannot open input file @/%s%n%x.hex"), "", ""},
        cli_case{"upper_case_extension_gives_lower_case_ldr", {"18f", "@/APP.HEX"}, "APP.HEX", one_record_hex, 0,
                 "Conversion was successful. Output file is: @/APP.ldr\n", "", "APP.ldr", block_0x200_with_0x11()},
        cli_case{"mixed_case_extension", {"18f", "@/app.HeX"}, "app.HeX", one_record_hex, 0,
                 "Conversion was successful. Output file is: @/app.ldr\n", "", "app.ldr", block_0x200_with_0x11()},
        cli_case{"only_an_end_of_file_record", {"18f", "@/app.hex"}, "app.hex", ":00000001FF\n", 0,
                 "Conversion was successful. Output file is: @/app.ldr\n", "", "app.ldr", ""},
        cli_case{"pic16_leaves_an_empty_output", {"16f", "@/app.hex"}, "app.hex", one_record_hex, 1, "",
                 error_text("Error: pic16 support is not implemented"), "app.ldr", ""},
        cli_case{"empty_input_leaves_an_empty_output", {"18f", "@/app.hex"}, "app.hex", "", 1, "",
                 error_text("Error: Unexpected end of file found in the input file."), "app.ldr", ""},
        cli_case{"records_before_an_error_stay_in_the_output", {"18f", "@/app.hex"}, "app.hex",
                 ":0102000011EC\n:020000040001F9\n:0100000022DD\n:00000001FF\n", 1, "",
                 error_text("Address 0x10000 is out of range.\nCode must be located above address 0x200, config bytes cannot be programmed"),
                 "app.ldr", block_0x200_with_0x11()}),
    [](const testing::TestParamInfo<cli_case>& info) { return std::string(info.param.name); });

TEST(brimmet_cli, output_that_cannot_be_opened_is_reported)
{
    temp_dir dir;
    write_file(dir.file("app.hex"), one_record_hex);
    // A directory in the output's place makes the open fail even for root, whom file permissions
    // would not stop.
    ASSERT_EQ(mkdir(dir.file("app.ldr").c_str(), 0700), 0);
    const process_result r = run_process(brimmet, {"brimmet", "18f", dir.file("app.hex")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, error_text("Error: Cannot open output file " + dir.file("app.ldr")));
}

TEST(brimmet_cli, a_directory_is_no_input_file)
{
    temp_dir dir;
    // On POSIX a directory can be opened for reading and fails only later, so the program has to
    // detect it to give this message. The last check makes sure that no output was created by
    // then.
    ASSERT_EQ(mkdir(dir.file("app.hex").c_str(), 0700), 0);
    const process_result r = run_process(brimmet, {"brimmet", "18f", dir.file("app.hex")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, error_text("Error: Cannot open input file " + dir.file("app.hex")));
    EXPECT_FALSE(file_exists(dir.file("app.ldr")));
}

TEST(brimmet_cli, full_disk_is_an_error_not_a_success)
{
    temp_dir dir;
    write_file(dir.file("app.hex"), one_record_hex);
    // On Linux /dev/full opens normally but refuses every write with "no space left". With a
    // buffered stream so small an image may fail only when flushed, so the success message must
    // wait until then.
    ASSERT_EQ(symlink("/dev/full", dir.file("app.ldr").c_str()), 0);
    const process_result r = run_process(brimmet, {"brimmet", "18f", dir.file("app.hex")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, error_text("Error: Cannot write output file " + dir.file("app.ldr")));
}

} // namespace
