#include "upload_session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string nak_warning = "Warning: Negative reply (NAK) from receiver.";
const std::string eot_warning = "Warning: Timeout or negative reply received for EOT.";

// A fault on the wire and what tarlow and the part make of it.
struct wire_case
{
    const char* name;
    std::vector<std::string> faults;
    std::vector<std::string> warnings; // tarlow's, exactly
    int tarlow_exit;
    int sim_exit;
    const char* summary;               // pic18sim's
    bool matches;                      // the part holds the file
};

void PrintTo(const wire_case& c, std::ostream* os)
{
    *os << c.name;
}

class fault_on_the_wire : public testing::TestWithParam<wire_case>
{
};

// The greeting (18 blocks) uploaded through each fault into the real bootloader.
TEST_P(fault_on_the_wire, meets_tarlow_as_on_a_board)
{
    const wire_case& c = GetParam();
    temp_dir dir;
    const std::string hex = copy_example(dir, "greeting.hex");
    std::vector<std::string> options = c.faults;
    options.insert(options.end(), {"--expect", hex, "--idle-limit", "30"});
    const upload_session s = upload(dir, convert(hex), options);
    EXPECT_EQ(s.warnings, c.warnings) << s.tarlow_out;
    EXPECT_EQ(s.tarlow_exit, c.tarlow_exit) << s.tarlow_err;
    EXPECT_EQ(s.sim_exit, c.sim_exit) << s.sim_out << s.sim_err;
    EXPECT_TRUE(contains(s.sim_out, std::string("\n") + c.summary + "\n")) << s.sim_out;
    EXPECT_TRUE(contains(s.sim_out, c.matches ? "Verdict: MATCH." : "Verdict: MISMATCH.")) << s.sim_out;
    // The program speaks only once the transfer ended.
    EXPECT_EQ(contains(s.sim_out, greeting_of("PIC18F4620")), c.sim_exit == 0) << s.sim_out;
}

INSTANTIATE_TEST_SUITE_P(
    pic18sim, fault_on_the_wire,
    testing::Values(
        wire_case{"nak_twice", {"--nak", "2", "--nak", "2"}, {nak_warning, nak_warning}, 0, 0,
                  "Transfer complete: 18 blocks programmed (2 NAK sent, 0 repeated blocks, 2 faults injected).", true},
        wire_case{"reply_nak", {"--reply", "3:0x15"}, {nak_warning}, 0, 0,
                  "Transfer complete: 18 blocks programmed (0 NAK sent, 1 repeated blocks, 1 faults injected).", true},
        wire_case{"reply_other", {"--reply", "4:0xff"}, {"Warning: Unexpected reply from receiver: 0xffffffff"}, 0, 0,
                  "Transfer complete: 18 blocks programmed (0 NAK sent, 1 repeated blocks, 1 faults injected).", true},
        // A second after its ACK was lost the bootloader asks with "C", and tarlow sends the block
        // again.
        wire_case{"silent", {"--silent", "2"}, {"Warning: Unexpected reply from receiver: 0x43"}, 0, 0,
                  "Transfer complete: 18 blocks programmed (0 NAK sent, 1 repeated blocks, 1 faults injected).", true},
        wire_case{"corrupt", {"--corrupt", "1"}, {nak_warning}, 0, 0,
                  "Transfer complete: 18 blocks programmed (1 NAK sent, 0 repeated blocks, 1 faults injected).", true},
        wire_case{"refuse_eot", {"--refuse-eot", "2"}, {eot_warning, eot_warning}, 0, 0,
                  "Transfer complete: 18 blocks programmed (0 NAK sent, 0 repeated blocks, 2 faults injected).", true},
        // The closed line fails tarlow's read, then its purge before the next try.
        wire_case{"hang_up", {"--hang-up-after", "3"}, {"Warning: Comm error while waiting for response from receiver."},
                  1, 1,
                  "Transfer cut: the line was hung up, as asked, after 3 blocks (0 NAK sent, 0 repeated blocks, 1 faults "
                  "injected).",
                  false},
        wire_case{"tenth_fault",
                  {"--nak", "1", "--nak", "1", "--corrupt", "1", "--nak", "1", "--nak", "1", "--reply", "1:0x15", "--nak",
                   "2", "--nak", "2", "--corrupt", "3", "--nak", "4"},
                  {nak_warning, nak_warning, nak_warning, nak_warning, nak_warning, nak_warning, nak_warning, nak_warning,
                   nak_warning, nak_warning},
                  1, 1,
                  "Transfer incomplete: the sender closed the line after 3 blocks (9 NAK sent, 1 repeated blocks, 10 "
                  "faults injected).",
                  false},
        // Seeded: these flips damage three blocks on their way in, each refused and sent again.
        wire_case{"bit_errors_to_the_part",
                  {"--bit-error-rate", "1e-4", "--error-direction", "to-part", "--error-seed", "5"},
                  {nak_warning, nak_warning, nak_warning}, 0, 0,
                  "Transfer complete: 18 blocks programmed (3 NAK sent, 0 repeated blocks, 0 faults injected).", true}),
    [](const testing::TestParamInfo<wire_case>& info) { return std::string(info.param.name); });

// Every row from 0x200 and all 256 EEPROM bytes, random ("bra $" at 0x200, so that the program
// stays put once it starts).
std::string random_full_part(const temp_dir& dir)
{
    const std::string hex = dir.file("app.hex");
    const process_result made =
        run_process(SREC_CAT_PATH, {"srec_cat", "-generate", "0x200", "0x202", "-repeat-data", "0xFF", "0xD7",
                                    "-generate", "0x202", "0x10000", "-random", "-generate", "0xF00000", "0xF00100",
                                    "-random", "-o", hex, "-intel"});
    if (made.exit_code != 0)
        throw std::runtime_error("srec_cat: " + made.err);
    return hex;
}

TEST(full_part, arrives_byte_exact_through_seven_faults)
{
    temp_dir dir;
    const std::string hex = random_full_part(dir);
    const upload_session s =
        upload(dir, convert(hex),
               {"--nak", "1", "--corrupt", "150", "--reply", "400:0xff", "--reply", "401:0x43", "--nak", "1000", "--nak",
                "1000", "--corrupt", "1272", "--expect", hex, "--idle-limit", "30"});
    EXPECT_EQ(s.warnings, (std::vector<std::string>{nak_warning, nak_warning,
                                                    "Warning: Unexpected reply from receiver: 0xffffffff",
                                                    "Warning: Unexpected reply from receiver: 0x43", nak_warning,
                                                    nak_warning, nak_warning}))
        << s.tarlow_out;
    EXPECT_EQ(s.tarlow_exit, 0) << s.tarlow_err;
    EXPECT_EQ(s.sim_exit, 0) << s.sim_out << s.sim_err;
    EXPECT_TRUE(contains(s.sim_out, "Transfer complete: 1272 blocks programmed (5 NAK sent, 2 repeated blocks, 7 faults "
                                    "injected).\n"))
        << s.sim_out;
    EXPECT_TRUE(contains(s.sim_out, "Written: 1016 of 1016 program rows, ")) << s.sim_out;
    EXPECT_TRUE(contains(s.sim_out, "Verdict: MATCH.")) << s.sim_out;
    EXPECT_TRUE(contains(s.sim_out, "The program said nothing in 1 s.\n")) << s.sim_out;
}

struct other_part
{
    const char* part;       // as --part takes it
    const char* part_name;  // as the greeting says it
    std::vector<std::string> options;
    const char* oscillator; // as the ready-made set names it
    long clock_hz;
    long crystal_hz;
    int baud;
    std::string model = ""; // what pic18sim says of the model gpsim runs it as
};

void PrintTo(const other_part& c, std::ostream* os)
{
    *os << c.part << " " << c.baud;
}

class on_other_parts : public testing::TestWithParam<other_part>
{
};

TEST_P(on_other_parts, the_greeting_lands_and_speaks)
{
    const other_part& c = GetParam();
    temp_dir dir;
    const std::string hex = build_greeting(dir, c.part, c.oscillator, c.clock_hz, c.crystal_hz, c.baud);
    std::vector<std::string> options = {"--part", c.part, "--expect", hex, "--idle-limit", "30"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const upload_session s = upload(dir, convert(hex), options, c.baud);
    EXPECT_EQ(s.tarlow_exit, 0) << s.tarlow_out << s.tarlow_err;
    EXPECT_EQ(s.warnings, std::vector<std::string>{}) << s.tarlow_out;
    EXPECT_EQ(s.sim_exit, 0) << s.sim_out << s.sim_err;
    EXPECT_TRUE(contains(s.sim_out, "Verdict: MATCH.")) << s.sim_out;
    EXPECT_TRUE(contains(s.sim_out, greeting_of(c.part_name))) << s.sim_out;
    // Which model gpsim runs it as, where gpsim has none of the part's own.
    EXPECT_TRUE(contains(s.sim_err, "pic18sim: the " + std::string(c.part_name) + c.model + " at ")) << s.sim_err;
}

INSTANTIATE_TEST_SUITE_P(
    pic18sim, on_other_parts,
    testing::Values(
        // A plain USART, 1.4 % off the host's rate.
        other_part{"18f452", "PIC18F452", {"--clock", "20"}, "xtal", 20000000, 20000000, 115200},
        other_part{"18f26k22", "PIC18F26K22", {"--baud", "1000000"}, "xtal-pll", 64000000, 16000000, 1000000},
        other_part{"18f1320", "PIC18F1320", {"--oscillator", "intosc", "--baud", "57600"}, "intosc", 8000000, 0, 57600},
        // Siblings gpsim has no model of, on their family's with their own memory.
        other_part{"18f45k22", "PIC18F45K22", {"--clock", "64", "--oscillator", "xtal-pll"}, "xtal-pll", 64000000,
                   16000000, 115200, " (gpsim's PIC18F26K22, with this part's memory)"},
        other_part{"18lf13k22", "PIC18LF13K22", {"--oscillator", "intosc-pll"}, "intosc-pll", 32000000, 0, 115200,
                   " (gpsim's PIC18F14K22, with this part's memory)"}),
    [](const testing::TestParamInfo<other_part>& info) { return std::string(info.param.part_name); });

} // namespace

namespace {

// A bootloader build-bootloader made for the second serial port of a 28-pin K22 part: its name
// ("+uart=2") puts pic18sim's line on TX2 and RX2, where the upload and the greeting go.
TEST(second_port, a_bootloader_built_for_it_takes_the_upload_and_the_greeting_speaks_there)
{
    temp_dir dir;
    const process_result built = run_process(
        "/bin/sh", {"sh", "-c", "cd \"$1\" && exec python3 \"$2\" --part 18f26k22 --osc xtal-pll --crystal 16 --uart 2",
                    "sh", dir.path(), std::string(SOURCE_DIR) + "/firmware/build-bootloader"});
    ASSERT_EQ(built.exit_code, 0) << built.err;
    const std::string bootloader = dir.file("bootloader-18f26k22-xtal16-pll-64mhz-115200+uart=2.hex");
    const std::string hex = build_greeting(dir, "18f26k22", "xtal-pll", 64000000, 16000000, 115200, 2);
    const upload_session s = upload(dir, convert(hex), {"--bootloader", bootloader, "--expect", hex, "--idle-limit", "30"});
    EXPECT_EQ(s.tarlow_exit, 0) << s.tarlow_out << s.tarlow_err << s.sim_err;
    EXPECT_EQ(s.warnings, std::vector<std::string>{}) << s.tarlow_out;
    EXPECT_EQ(s.sim_exit, 0) << s.sim_out << s.sim_err;
    EXPECT_TRUE(contains(s.sim_out, "Verdict: MATCH.")) << s.sim_out;
    EXPECT_TRUE(contains(s.sim_out, greeting_of("PIC18F26K22"))) << s.sim_out;
}

TEST(second_port, is_refused_for_a_ready_made_file)
{
    temp_dir dir;
    const process_result r = run_process(PIC18SIM_PATH, {"pic18sim", "--part", "18f26k22", "--uart", "2", "--link",
                                                         dir.file("ttyPIC")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "--uart 2: the ready-made files use the part's first serial port")) << r.err;
}

} // namespace

namespace {

// pic18sim watches the LED a bootloader's name says it drives ("+led=rd1", build-bootloader
// --led): lit as it starts, dark once the application runs, the changes counted in the summary.
TEST(led, is_seen_lit_then_dark_and_counted)
{
    temp_dir dir;
    const process_result built = run_process(
        "/bin/sh", {"sh", "-c", "cd \"$1\" && exec python3 \"$2\" --part 18f4620 --osc xtal-pll --crystal 10 --led RD1",
                    "sh", dir.path(), std::string(SOURCE_DIR) + "/firmware/build-bootloader"});
    ASSERT_EQ(built.exit_code, 0) << built.err;
    const std::string bootloader = dir.file("bootloader-18f4620-xtal10-pll-40mhz-115200+led=rd1.hex");
    const std::string hex = build_greeting(dir, "18f4620", "xtal-pll", 40000000, 10000000, 115200);
    const upload_session s =
        upload(dir, convert(hex), {"--bootloader", bootloader, "--expect", hex, "--idle-limit", "30"});
    EXPECT_EQ(s.tarlow_exit, 0) << s.tarlow_out << s.tarlow_err << s.sim_err;
    EXPECT_TRUE(contains(s.sim_out, "Verdict: MATCH.")) << s.sim_out;
    const std::size_t lit = s.sim_err.find("pic18sim: the LED lit at ");
    const std::size_t dark = s.sim_err.rfind("pic18sim: the LED went dark at ");
    const std::size_t started = s.sim_err.rfind("pic18sim: the application started ");
    ASSERT_NE(lit, std::string::npos) << s.sim_err;
    ASSERT_NE(dark, std::string::npos) << s.sim_err;
    ASSERT_NE(started, std::string::npos) << s.sim_err;
    EXPECT_LT(lit, started) << s.sim_err;
    EXPECT_LT(dark, started) << s.sim_err;
    // Lit, a toggle for each of the greeting's blocks, dark: the greeting takes 18 blocks.
    EXPECT_TRUE(contains(s.sim_out, "The LED changed 20 times.")) << s.sim_out;
}

} // namespace

namespace {

// --rs485 holds the bootloader's driver enable (build-bootloader --rs485) against its frames at
// 1,000,000 Bd: none lost, the bus never held, in the summary.
TEST(rs485, the_summary_gives_no_frame_lost_and_the_bus_never_held)
{
    temp_dir dir;
    const process_result built = run_process(
        "/bin/sh", {"sh", "-c",
                    "cd \"$1\" && exec python3 \"$2\" --part 18f4620 --osc xtal-pll --crystal 10 --baud 1000000 "
                    "--rs485 RC5:low",
                    "sh", dir.path(), std::string(SOURCE_DIR) + "/firmware/build-bootloader"});
    ASSERT_EQ(built.exit_code, 0) << built.err;
    const std::string bootloader = dir.file("bootloader-18f4620-xtal10-pll-40mhz-1000000+rs485=rc5-low.hex");
    const std::string hex = build_greeting(dir, "18f4620", "xtal-pll", 40000000, 10000000, 1000000);
    const upload_session s = upload(
        dir, convert(hex), {"--bootloader", bootloader, "--rs485", "RC5:low", "--expect", hex, "--idle-limit", "30"},
        1000000);
    EXPECT_EQ(s.tarlow_exit, 0) << s.tarlow_out << s.tarlow_err << s.sim_err;
    EXPECT_TRUE(contains(s.sim_out, "Verdict: MATCH.")) << s.sim_out;
    // A "C", an ACK for each of the greeting's 18 blocks and the EOT's.
    EXPECT_TRUE(contains(s.sim_out, "RS-485: the bootloader sent 20 frames, 0 of them with the driver off for part "
                                    "of the frame (lost on a bus); the driver held the bus after the last stop bit 0 "
                                    "times."))
        << s.sim_out << s.sim_err;
}

} // namespace
