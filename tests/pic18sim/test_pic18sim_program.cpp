#include "background_process.hpp"
#include "part_table.hpp"
#include "upload_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <regex>
#include <thread>
#include <string>
#include <vector>

namespace {

const std::string program = PIC18SIM_PATH;

process_result run_pic18sim(const temp_dir& dir, const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {"pic18sim"};
    for (const std::string& a : arguments)
        argv.push_back(a.rfind("@", 0) == 0 ? dir.file(a.substr(1)) : a);
    return run_process(program, argv);
}

// A HEX file of one 64-byte row of the value.
std::string row_of(unsigned address, unsigned value)
{
    std::string text = ":020000040000FA\n";
    for (unsigned at = address; at < address + 64; at += 16) {
        char record[64];
        unsigned sum = 0x10 + (at >> 8) + (at & 0xFF) + 16 * value;
        int length = std::snprintf(record, sizeof record, ":10%04X00", at);
        for (int i = 0; i < 16; ++i)
            length += std::snprintf(record + length, sizeof record - static_cast<std::size_t>(length), "%02X", value);
        std::snprintf(record + length, sizeof record - static_cast<std::size_t>(length), "%02X\n",
                      (0x100 - sum % 0x100) % 0x100);
        text += record;
    }
    return text + ":00000001FF\n";
}

TEST(pic18sim_program, help_and_version)
{
    const process_result help = run_process(program, {"pic18sim", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out.rfind("Usage: pic18sim [options]\n", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    const process_result version = run_process(program, {"pic18sim", "--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("pic18sim [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
}

struct refusal
{
    const char* name;
    std::vector<std::string> arguments; // "@NAME": a file in the test's directory
    const char* message;                // in standard error
};

void PrintTo(const refusal& c, std::ostream* os)
{
    *os << c.name;
}

class refuses : public testing::TestWithParam<refusal>
{
};

// Each is refused before the part starts: exit 1, nothing on standard output.
TEST_P(refuses, before_the_part_starts)
{
    temp_dir dir;
    write_file(dir.file("broken.hex"), ":02020000ABCD85\n:00000001FF\n");
    // 0x8000, beyond the 32 KiB of an 18F452.
    write_file(dir.file("big.hex"), ":020000040000FA\n:0280000011224B\n:00000001FF\n");
    write_file(dir.file("file"), "not a link");
    const process_result result = run_pic18sim(dir, GetParam().arguments);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(contains(result.err, GetParam().message)) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    pic18sim, refuses,
    testing::Values(
        refusal{"unknown_option", {"--bogus"}, "\nError: Bad command line: unknown option --bogus\n\nUsage:\npic18sim ["},
        refusal{"missing_value", {"--nak"}, "Error: Bad command line: --nak needs a value"},
        refusal{"block_zero", {"--nak", "0"}, "--nak wants a number from 1 to"},
        refusal{"reply_without_byte", {"--reply", "3"}, "--reply wants BLOCK:BYTE, not \"3\""},
        refusal{"reply_byte_too_big", {"--reply", "3:256"}, "--reply wants a number from 0 to 255"},
        refusal{"stray_argument", {"extra"}, "unexpected argument extra"},
        refusal{"third_serial_port", {"--uart", "3"}, "--uart wants a number from 1 to 2, not \"3\""},
        refusal{"second_port_of_a_ready_made_file", {"--part", "18f26k22", "--uart", "2"},
                "--uart 2: the ready-made files use the part's first serial port"},
        refusal{"led_on_no_pin", {"--led", "RB9"},
                "--led is a pin, with :low where a low level lights it (RB0, RC5:low), not \"RB9\""},
        refusal{"rs485_level_not_low", {"--rs485", "RC5:high"},
                "--rs485 is a pin, with :low where a low level turns the driver on (RB0, RC5:low), not \"RC5:high\""},
        refusal{"clock_too_fast", {"--clock", "200"}, "--clock wants a number from 0.032768 to 100, not \"200\""},
        refusal{"unknown_oscillator", {"--oscillator", "rc"}, "--oscillator is xtal, xtal-pll, intosc or intosc-pll"},
        refusal{"unknown_direction", {"--error-direction", "up"}, "--error-direction is both, to-part or to-host"},
        refusal{"dump_and_app", {"--from-dump", "@dump", "--app", "@big.hex"},
                "--from-dump brings the part's whole memory; it takes no --bootloader or --app"},
        refusal{"unknown_part", {"--part", "18f4685"}, "Error: Unknown part 18f4685; pic18sim knows 18f1220, 18f1320, "},
        refusal{"no_such_file",
                {"--part", "PIC18F452", "--baud", "1000000"},
                "Error: No ready-made bootloader for the PIC18F452 (1000000 Bd); its files are:\n"
                "  bootloader-18f452-xtal20-20mhz-115200.hex  (xtal, 20 MHz, 115200 Bd)\n"
                "  bootloader-18f452-xtal10-pll-40mhz-115200.hex  (xtal-pll, 40 MHz, 115200 Bd)\n"
                "  bootloader-18f452-xtal10-pll-40mhz-500000.hex  (xtal-pll, 40 MHz, 500000 Bd)\n"
                "Choose one with --clock, --oscillator and --baud"},
        refusal{"no_such_clock", {"--clock", "8"}, "No ready-made bootloader for the PIC18F4620 (8 MHz, 115200 Bd)"},
        refusal{"expected_file_missing", {"--expect", "@none.hex"}, "Error: Cannot open "},
        refusal{"expected_file_broken", {"--expect", "@broken.hex"}, "broken.hex line 1: checksum mismatch"},
        refusal{"bootloader_missing", {"--bootloader", "@none.hex", "--part", "18f452", "--clock", "20", "--baud", "9600"},
                "Error: cannot read "},
        refusal{"bootloader_that_says_nothing", {"--bootloader", "@big.hex", "--part", "18f452"},
                "big.hex does not say which part, clock and rate it is built for (build-bootloader names its files "
                "so, as in bootloader-18f452-xtal16-16mhz-38400.hex), and no --clock, --baud says it: give --part, "
                "--clock and --baud as the bootloader was built.\n"},
        refusal{"app_broken", {"--app", "@broken.hex"}, "broken.hex line 1: checksum mismatch"},
        refusal{"app_beyond_the_flash", {"--part", "18f452", "--app", "@big.hex"},
                "Error: the memory image has a byte at 0x008000, beyond its 32 KiB of flash (p18f452)"},
        refusal{"dump_missing", {"--from-dump", "@none"}, "none/program.bin is missing or is not 65536 bytes long"},
        refusal{"link_over_a_file", {"--link", "@file"}, "file exists and is not a symbolic link; not replacing it"}),
    [](const testing::TestParamInfo<refusal>& info) { return std::string(info.param.name); });

TEST(pic18sim_program, names_every_part_it_knows)
{
    temp_dir dir;
    const process_result result = run_pic18sim(dir, {"--part", "p18f4685"});
    EXPECT_EQ(result.exit_code, 1);
    for (const part_info& part : all_parts())
        EXPECT_TRUE(contains(result.err, part.gpasm_name())) << part.name;
}

TEST(pic18sim_program, says_plainly_that_it_needs_gpsim)
{
    temp_dir dir;
    const process_result result =
        run_process("/usr/bin/env", {"env", "PATH=" + dir.path(), program, "--link", dir.file("ttyPIC")});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(contains(result.err, "pic18sim needs gpsim, the PIC simulator: sudo apt install gpsim")) << result.err;
}

struct choice
{
    const char* name;
    std::vector<std::string> arguments;
    const char* note; // pic18sim's first line on standard error
};

void PrintTo(const choice& c, std::ostream* os)
{
    *os << c.name;
}

class chooses : public testing::TestWithParam<choice>
{
};

// Started and stopped with a signal before any host came: exit 1 and a clean end.
TEST_P(chooses, the_ready_made_file)
{
    temp_dir dir;
    std::vector<std::string> arguments = GetParam().arguments;
    for (std::string& a : arguments)
        if (a == "@ready-made")
            a = ready_made_dir() + "/bootloader-18f452-xtal20-20mhz-115200.hex";
        else if (a == "@first-release")
            a = ready_made_dir() + "/bootloader-p18f4620.hex";
        else if (a.rfind("@", 0) == 0)
            a = dir.file(a.substr(1));
    write_file(dir.file("big.hex"), row_of(0x0000, 0xFF));
    arguments.insert(arguments.end(), {"--link", dir.file("ttyPIC")});
    background_process sim(program, arguments, dir, "sim");
    const std::string device = sim.first_line(20000);
    EXPECT_TRUE(std::regex_match(device, std::regex("/dev/pts/[0-9]+"))) << device << sim.err();
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(20000), 1);
    std::string first_line = sim.err().substr(0, sim.err().find('\n') + 1);
    if (const std::size_t at = first_line.find(dir.file("")); at != std::string::npos)
        first_line.erase(at, dir.file("").size());
    EXPECT_EQ(first_line, std::string("pic18sim: ") + GetParam().note + "\n");
    EXPECT_TRUE(contains(sim.out(), "Transfer interrupted after 0 blocks (0 NAK sent, 0 repeated blocks, 0 faults "
                                    "injected).\n"))
        << sim.out();
    EXPECT_FALSE(file_exists(dir.file("ttyPIC")));
}

INSTANTIATE_TEST_SUITE_P(
    pic18sim, chooses,
    testing::Values(
        choice{"by_default", {}, "the PIC18F4620 at 40 MHz runs bootloader-18f4620-xtal10-pll-40mhz-115200.hex, its line "
                                 "at 115200 Bd"},
        choice{"by_clock", {"--part", "PIC18F452", "--clock", "20"},
               "the PIC18F452 at 20 MHz runs bootloader-18f452-xtal20-20mhz-115200.hex, its line at 115200 Bd"},
        choice{"by_rate", {"--part", "p18f26k22", "--baud", "1000000"},
               "the PIC18F26K22 at 64 MHz runs bootloader-18f26k22-xtal16-pll-64mhz-1000000.hex, its line at 1000000 Bd"},
        choice{"by_oscillator", {"--oscillator", "intosc-pll"},
               "the PIC18F4620 at 32 MHz runs bootloader-18f4620-intosc-pll-32mhz-115200.hex, its line at 115200 Bd"},
        choice{"all_three", {"--part", "18f1320", "--oscillator", "intosc", "--clock", "8", "--baud", "57600"},
               "the PIC18F1320 at 8 MHz runs bootloader-18f1320-intosc-8mhz-57600.hex, its line at 57600 Bd"},
        choice{"bootloader_by_its_name", {"--bootloader", "@ready-made", "--paced"},
               "the PIC18F452 at 20 MHz runs " SOURCE_DIR "/firmware/ready-made/"
               "bootloader-18f452-xtal20-20mhz-115200.hex, its line at 115200 Bd, paced"},
        choice{"bootloader_options_say_otherwise", {"--bootloader", "@ready-made", "--clock", "16", "--baud", "38400"},
               "the PIC18F452 at 16 MHz runs " SOURCE_DIR "/firmware/ready-made/"
               "bootloader-18f452-xtal20-20mhz-115200.hex, its line at 38400 Bd"},
        choice{"bootloader_of_the_first_release", {"--bootloader", "@first-release"},
               "the PIC18F4620 at 40 MHz runs " SOURCE_DIR "/firmware/ready-made/"
               "bootloader-p18f4620.hex, its line at 115200 Bd"},
        choice{"any_bootloader", {"--bootloader", "@big.hex", "--part", "18f452", "--clock", "20", "--baud", "115200"},
               "the PIC18F452 at 20 MHz runs big.hex, its line at 115200 Bd"}),
    [](const testing::TestParamInfo<choice>& info) { return std::string(info.param.name); });

TEST(pic18sim_program, gives_up_when_nothing_arrives)
{
    temp_dir dir;
    background_process sim(program, {"--idle-limit", "1", "--link", dir.file("ttyPIC")}, dir, "sim");
    EXPECT_EQ(sim.wait(20000), 1);
    EXPECT_TRUE(contains(sim.out(), "Transfer incomplete: nothing arrived for 1 s, after 0 blocks")) << sim.out();
}

// The whole session as a user meets it: the upload lands, the part is read back, compared and
// written out, and the uploaded program speaks.
TEST(pic18sim_session, an_upload_as_the_user_sees_it)
{
    temp_dir dir;
    const std::string hex = copy_example(dir, "greeting.hex");
    const upload_session s = upload(dir, convert(hex), {"--expect", hex, "--output", dir.file("part.hex")});
    EXPECT_TRUE(std::regex_match(s.device, std::regex("/dev/pts/[0-9]+"))) << s.device;
    EXPECT_TRUE(s.link_led_to_device);
    EXPECT_FALSE(file_exists(dir.file("ttyPIC")));
    EXPECT_EQ(s.tarlow_exit, 0) << s.tarlow_out << s.tarlow_err;
    EXPECT_EQ(s.warnings, std::vector<std::string>{});
    ASSERT_EQ(s.sim_exit, 0) << s.sim_out << s.sim_err;
    const std::string rows = "BBBBBBBB####" + std::string(52, '.');
    // When the program started after the part powered up: as soon as the upload ended.
    const std::regex started("The application started [0-9.]+ (ms|s) after the power-up\\.\n");
    EXPECT_TRUE(std::regex_search(s.sim_out, started)) << s.sim_out;
    EXPECT_EQ(std::regex_replace(s.sim_out, started, ""),
              s.device + "\n"
              "Transfer complete: 18 blocks programmed (0 NAK sent, 0 repeated blocks, 0 faults injected).\n"
              "The upload came in through the power-up window.\n"
              "Program memory, one mark per 64-byte row (B bootloader, # holds data, . erased):\n"
              "  0000  " + rows + "\n" +
              [] {
                  std::string lines;
                  for (const char* address : {"1", "2", "3", "4", "5", "6", "7", "8", "9", "A", "B", "C", "D", "E", "F"})
                      lines += "  " + std::string(address) + "000  " + std::string(64, '.') + "\n";
                  return lines;
              }() +
              "Data EEPROM, one mark per 4 bytes (# holds data, . erased):\n"
              "   000  ####" + std::string(60, '.') + "\n"
              "   100  " + std::string(64, '.') + "\n"
              "   200  " + std::string(64, '.') + "\n"
              "   300  " + std::string(64, '.') + "\n"
              "Written: 4 of 1016 program rows, 14 of 1024 EEPROM bytes (changed since power-on).\n"
              "The part's content above the bootloader written to " + dir.file("part.hex") + ".\n"
              "Verdict: MATCH. The part holds exactly what " + hex + " says (program memory 0x0200-0xFFFF and data "
              "EEPROM 0x00-0xFF compared).\n" +
              greeting_of("PIC18F4620"));
    // srec_cmp, nobody's code here, on what the part was read back as.
    const std::vector<std::string> window = {"-fill", "0xFF", "0x200", "0x10000", "-fill", "0xFF", "0xF00000", "0xF00100"};
    std::vector<std::string> argv = {"srec_cmp", hex, "-intel"};
    argv.insert(argv.end(), window.begin(), window.end());
    argv.insert(argv.end(), {dir.file("part.hex"), "-intel"});
    argv.insert(argv.end(), window.begin(), window.end());
    const std::string srec_cat = SREC_CAT_PATH;
    const process_result compared = run_process(srec_cat.substr(0, srec_cat.rfind('/') + 1) + "srec_cmp", argv);
    EXPECT_EQ(compared.exit_code, 0) << compared.out << compared.err;
}

// As on a board: a host at half the bootloader's rate reads its "C"s as other bytes and never
// starts; at the bootloader's own rate the same upload lands.
TEST(pic18sim_session, tarlow_gets_nowhere_at_another_rate_than_the_bootloader)
{
    temp_dir dir;
    const std::string hex = copy_example(dir, "greeting.hex");
    const std::string image = convert(hex);
    const upload_session wrong = upload(dir, image, {"--idle-limit", "3", "--expect", hex}, 57600);
    EXPECT_NE(wrong.tarlow_exit, 0) << wrong.tarlow_out << wrong.tarlow_err;
    EXPECT_FALSE(contains(wrong.tarlow_out, "Transfer complete")) << wrong.tarlow_out;
    EXPECT_EQ(wrong.sim_exit, 1) << wrong.sim_out << wrong.sim_err;
    EXPECT_TRUE(contains(wrong.sim_err, "pic18sim: the host set the line to 57600 Bd, -50.0 % off the bootloader's "
                                        "115200 Bd: the bytes cross it garbled, both ways\n"))
        << wrong.sim_err;
    EXPECT_TRUE(contains(wrong.sim_out, "Transfer incomplete: nothing arrived for 3 s, after 0 blocks")) << wrong.sim_out;

    const upload_session right = upload(dir, image, {"--expect", hex}, 115200);
    EXPECT_EQ(right.tarlow_exit, 0) << right.tarlow_out << right.tarlow_err;
    EXPECT_EQ(right.sim_exit, 0) << right.sim_out << right.sim_err;
    EXPECT_FALSE(contains(right.sim_err, "the host set the line")) << right.sim_err;
    EXPECT_TRUE(contains(right.sim_out, "Verdict: MATCH.")) << right.sim_out;
}

// An old application in a row the upload leaves alone stays there: the part no longer matches
// the file (exit 2), and the dump holds it when the part powers up again.
TEST(pic18sim_session, an_old_application_stays_where_the_upload_does_not_reach)
{
    temp_dir dir;
    const std::string hex = copy_example(dir, "greeting.hex");
    write_file(dir.file("old.hex"), row_of(0x4000, 0x5A));

    const upload_session s = upload(dir, convert(hex), {"--app", dir.file("old.hex"), "--expect", hex, "--dump-dir",
                                                        dir.file("dump")});
    EXPECT_EQ(s.tarlow_exit, 0) << s.tarlow_out << s.tarlow_err;
    EXPECT_EQ(s.sim_exit, 2) << s.sim_out << s.sim_err;
    const std::string mismatch = "Verdict: MISMATCH. 64 bytes differ from " + hex + ":\n  0x004000  part 0x5A  file 0xFF\n";
    EXPECT_TRUE(contains(s.sim_out, "  4000  #" + std::string(63, '.') + "\n")) << s.sim_out;
    EXPECT_TRUE(contains(s.sim_out, "Written: 4 of 1016 program rows, 14 of 1024 EEPROM bytes")) << s.sim_out;
    EXPECT_TRUE(contains(s.sim_out, mismatch)) << s.sim_out;
    EXPECT_TRUE(contains(s.sim_out, greeting_of("PIC18F4620"))) << s.sim_out;

    // Powered up again from the dump: nothing changes, and the part still holds both; with no
    // upload, the verdict says so before it tells the difference.
    background_process again(program,
                             {"--from-dump", dir.file("dump"), "--start-now", "--idle-limit", "1", "--expect", hex,
                              "--link", dir.file("ttyPIC")},
                             dir, "again");
    EXPECT_EQ(again.wait(20000), 1);
    EXPECT_TRUE(contains(again.out(), "Transfer incomplete: nothing arrived for 1 s, after 0 blocks")) << again.out();
    EXPECT_TRUE(contains(again.out(), "Written: 0 of 1016 program rows, 0 of 1024 EEPROM bytes")) << again.out();
    EXPECT_TRUE(contains(again.out(), "Verdict: NOTHING UPLOADED. No block arrived, so the part holds what it held "
                                      "before, which differs from " + hex + " in 64 bytes:\n"
                                      "  0x004000  part 0x5A  file 0xFF\n"))
        << again.out();
    EXPECT_FALSE(contains(again.out(), "Verdict: MISMATCH")) << again.out();
    EXPECT_FALSE(contains(again.out(), "The program said")) << again.out();
}

// How often the text is in what the program wrote to standard output.
std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Waits until pic18sim has written the text that many times (on standard output, or the stream
// given); false when it has not in time.
bool wait_for(const background_process& sim, const std::string& text, std::size_t count, int timeout_ms,
              std::string (background_process::*stream)() const = &background_process::out)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (occurrences((sim.*stream)(), text) < count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Presses the board's reset button and waits until the part has been reset: the signal is taken
// at pic18sim's next look, and an uploader started before that would meet the bootloader that
// waited already, its upload then cut by the reset.
void press_reset(background_process& sim)
{
    const std::string told = "pic18sim: external reset (MCLR) at ";
    const std::size_t before = occurrences(sim.err(), told);
    sim.signal(SIGUSR2);
    ASSERT_TRUE(wait_for(sim, told, before + 1, 20000, &background_process::err)) << "no reset told: " << sim.err();
}

process_result send_image(const std::string& image, const std::string& link)
{
    return run_process(TARLOW_PATH, {"tarlow", image, link, "115200"}, std::chrono::seconds(60));
}

// The edit-flash-run loop on a board left on: three uploads into one running part, one through
// each way in, the last of an edited program; each summarised as it ends, the program heard as
// it speaks, and Ctrl-C ends it cleanly with the dump and its board written.
TEST(pic18sim_session, a_board_left_on_takes_upload_after_upload_each_way_in)
{
    temp_dir dir;
    const std::string link = dir.file("ttyPIC");
    const std::string app = dir.file("app.hex");
    write_file(app, read_file(copy_example(dir, "greeting.hex")));
    const std::string image = convert(app);
    background_process sim(program, {"--stay-on", "--link", link, "--expect", app, "--dump-dir", dir.file("board")}, dir,
                           "sim");
    ASSERT_NE(sim.first_line(20000), "") << sim.err();
    const std::string said = "The program says: Hello from the PIC18F4620: the upload worked.\n";

    // Opening the line powers the board up: in through the power-up window.
    const process_result first = send_image(image, link);
    EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
    ASSERT_TRUE(wait_for(sim, said, 1, 20000)) << sim.out() << sim.err();

    // The running greeting asked for the bootloader: it executes RESET.
    const process_result asked =
        run_process("/bin/sh", {"sh", "-c", "stty -F '" + link + "' 115200 raw -echo && printf b > '" + link + "'"});
    ASSERT_EQ(asked.exit_code, 0) << asked.err;
    const process_result second = send_image(image, link);
    EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
    ASSERT_TRUE(wait_for(sim, said, 2, 20000)) << sim.out() << sim.err();

    // Edited: a row more under the same name (before the EEPROM's records: brimmet takes
    // addresses in order), in after the reset button.
    const std::string greeting = read_file(app);
    const std::size_t eeprom = greeting.find(":0200000400F00A");
    ASSERT_NE(eeprom, std::string::npos);
    const std::string row = row_of(0x4000, 0x5A);
    write_file(app, greeting.substr(0, eeprom) + row.substr(0, row.rfind(":00000001FF")) + greeting.substr(eeprom));
    const std::string edited = convert(app);
    press_reset(sim);
    const process_result third = send_image(edited, link);
    EXPECT_EQ(third.exit_code, 0) << third.out << third.err;
    ASSERT_TRUE(wait_for(sim, said, 3, 20000)) << sim.out() << sim.err();

    sim.signal(SIGINT);
    EXPECT_EQ(sim.wait(20000), 0) << sim.out() << sim.err();
    EXPECT_FALSE(file_exists(link));
    const std::string out = sim.out();
    const std::string verdict = "Verdict: MATCH. The part holds exactly what " + app + " says";
    const std::regex transfer("Transfer complete: ([0-9]+) blocks programmed \\(0 NAK sent, 0 repeated blocks, 0 faults "
                              "injected\\)\\.\n"
                              "The upload came in through ([^\n]*)\\.\n"
                              "Written: ([0-9]+) of 1016 program rows, [0-9]+ of 1024 EEPROM bytes \\(changed since "
                              "([a-z -]+)\\)\\.\n" +
                              std::regex_replace(verdict, std::regex("[.()]"), "\\$&") + "[^\n]*\n([^\n]*\n?)");
    std::vector<std::smatch> found;
    for (auto at = std::sregex_iterator(out.begin(), out.end(), transfer); at != std::sregex_iterator(); ++at)
        found.push_back(*at);
    ASSERT_EQ(found.size(), 3u) << out;
    EXPECT_EQ(found[0][2], "the power-up window");
    EXPECT_EQ(found[1][2], "the RESET instruction");
    EXPECT_EQ(found[2][2], "an external reset (MCLR)");
    EXPECT_EQ(found[0][1], "18");
    EXPECT_EQ(found[0][4], "power-on");
    // The same program again writes no row anew; the edited one does.
    EXPECT_EQ(found[1][3], "0");
    EXPECT_EQ(found[1][4], "the last transfer");
    EXPECT_EQ(found[2][3], "1");
    // Each greeting right after its own summary.
    for (const std::smatch& transfer : found)
        EXPECT_EQ(transfer[5], said) << out;
    EXPECT_EQ(occurrences(out, said), 3u) << out;
    EXPECT_TRUE(contains(read_file(dir.file("board/board.txt")), "part 18f4620\nclock_mhz 40\nbaud 115200\n"));
    EXPECT_EQ(read_file(dir.file("board/program.bin")).size(), 65536u);
}

// An upload given up leaves a board left on running: its summary says nothing was uploaded, and
// the next upload goes through a clean wire (the faults asked for were the first transfer's).
TEST(pic18sim_session, a_board_left_on_outlives_an_upload_given_up)
{
    temp_dir dir;
    const std::string link = dir.file("ttyPIC");
    const std::string hex = copy_example(dir, "greeting.hex");
    const std::string image = convert(hex);
    std::vector<std::string> options = {"--stay-on", "--link", link, "--expect", hex};
    for (int i = 0; i < 10; ++i)
        options.insert(options.end(), {"--nak", "1"});
    // Never reached by the first transfer.
    options.insert(options.end(), {"--nak", "5"});
    background_process sim(program, options, dir, "sim");
    ASSERT_NE(sim.first_line(20000), "") << sim.err();

    const process_result given_up = send_image(image, link);
    EXPECT_NE(given_up.exit_code, 0) << given_up.out << given_up.err;
    ASSERT_TRUE(wait_for(sim, "Verdict", 1, 20000)) << sim.out() << sim.err();
    press_reset(sim);
    const process_result next = send_image(image, link);
    EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
    ASSERT_TRUE(wait_for(sim, "The program says: Hello from the PIC18F4620", 1, 20000)) << sim.out() << sim.err();
    sim.signal(SIGINT);
    EXPECT_EQ(sim.wait(20000), 0) << sim.out() << sim.err();
    const std::string out = sim.out();
    EXPECT_TRUE(contains(out, "Transfer incomplete: the sender closed the line after 0 blocks (10 NAK sent, 0 repeated "
                              "blocks, 10 faults injected).\n"
                              "Written: 0 of 1016 program rows, 0 of 1024 EEPROM bytes (changed since power-on).\n"
                              "Verdict: NOTHING UPLOADED. No block arrived, so the part holds what it held before, "
                              "which differs from " + hex))
        << out;
    EXPECT_TRUE(contains(out, "Transfer complete: 18 blocks programmed (0 NAK sent, 0 repeated blocks, 0 faults "
                              "injected).\nThe upload came in through an external reset (MCLR).\n"))
        << out;
    EXPECT_TRUE(contains(out, "Verdict: MATCH.")) << out;
}

// A dump comes back as the board it was taken from: the part, its clock and its rate, so that
// an upload at that rate lands in it; an option overrides the record, with a note, and a dump
// from before boards were recorded is taken for what pic18sim always took it for, with a note.
TEST(pic18sim_session, a_dump_powers_up_as_the_board_it_was_taken_from)
{
    temp_dir dir;
    const std::string hex = build_greeting(dir, "18f46k22", "xtal-pll", 64000000, 16000000, 1000000);
    const std::string image = convert(hex);
    const upload_session made = upload(dir, image,
                                       {"--part", "18f46k22", "--baud", "1000000", "--dump-dir", dir.file("k22")},
                                       1000000);
    ASSERT_EQ(made.sim_exit, 0) << made.sim_out << made.sim_err;

    const upload_session again = upload(dir, image, {"--from-dump", dir.file("k22"), "--on-open", "reset", "--expect", hex},
                                        1000000);
    EXPECT_EQ(again.tarlow_exit, 0) << again.tarlow_out << again.tarlow_err;
    EXPECT_EQ(again.sim_exit, 0) << again.sim_out << again.sim_err;
    EXPECT_EQ(again.sim_err.substr(0, again.sim_err.find('\n') + 1),
              "pic18sim: the PIC18F46K22 (gpsim's PIC18F26K22, with this part's memory) at 64 MHz runs the dump in " +
                  dir.file("k22") +
                  " (bootloader-18f46k22-xtal16-pll-64mhz-1000000.hex), its line at 1000000 Bd; opening the line "
                  "resets it\n");
    EXPECT_TRUE(contains(again.sim_out, "The upload came in through an external reset (MCLR).\n")) << again.sim_out;
    EXPECT_TRUE(contains(again.sim_out, "Verdict: MATCH.")) << again.sim_out;
    EXPECT_TRUE(contains(again.sim_out, greeting_of("PIC18F46K22"))) << again.sim_out;

    struct noted
    {
        std::vector<std::string> options;
        bool without_record;
        std::string notes; // standard error up to the line that says what runs, and that line's start
    };
    const std::string runs = "pic18sim: the PIC18F46K22 (gpsim's PIC18F26K22, with this part's memory) at ";
    const std::vector<noted> cases = {
        {{"--clock", "16", "--baud", "115200"}, false,
         "pic18sim: --clock 16 overrides the dump's 64 MHz\n"
         "pic18sim: --baud 115200 overrides the dump's 1000000 Bd\n" + runs + "16 MHz"},
        {{"--part", "18f26k22"}, false,
         "pic18sim: --part 18f26k22 overrides the dump's PIC18F46K22\n"
         "pic18sim: the PIC18F26K22 at 64 MHz"},
        {{"--part", "18f46k22"}, true,
         "pic18sim: " + dir.file("k22") + " has no board.txt (a dump from before pic18sim recorded the board): assuming "
         "40 MHz, 115200 Bd\n" + runs + "40 MHz"},
    };
    for (const noted& c : cases) {
        if (c.without_record)
            std::remove(dir.file("k22/board.txt").c_str());
        std::vector<std::string> options = {"--from-dump", dir.file("k22"), "--start-now", "--idle-limit", "1", "--link",
                                            dir.file("ttyPIC")};
        options.insert(options.end(), c.options.begin(), c.options.end());
        background_process sim(program, options, dir, "noted");
        EXPECT_EQ(sim.wait(20000), 1);
        EXPECT_EQ(sim.err().substr(0, c.notes.size()), c.notes) << sim.err();
    }
}

} // namespace
