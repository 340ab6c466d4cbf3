#include "hex_file.hpp"
#include "pic18_part.hpp"

#include "record_maker.hpp"
#include "run_process.hpp"
#include "background_process.hpp"
#include "test_sender.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <optional>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int ack = 0x06;
constexpr int nak = 0x15;
constexpr int reply_wait_ms = 3000;

const std::string program = PIC18SIM_PATH;

// The record the tests put in the n-th block of a transfer: one program block each.
std::string record_for(std::uint32_t block)
{
    return program_record(static_cast<std::uint16_t>(0x200 + 64 * (block - 1)), static_cast<std::uint8_t>(block));
}

// An expected HEX file for the part after the given blocks (as from record_for) were programmed.
std::string hex_for_blocks(std::uint32_t count)
{
    auto part = std::make_unique<pic18_part>();
    for (std::uint32_t block = 1; block <= count; ++block)
        part->apply_record(reinterpret_cast<const std::uint8_t*>(record_for(block).data()));
    std::ostringstream out;
    write_hex_file(out, *part);
    return out.str();
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class pic18sim_run : public testing::Test
{
protected:
    // Starts the target with an idle limit that ends it even if a test goes wrong.
    void start(std::vector<std::string> arguments, bool connect = true)
    {
        arguments.insert(arguments.begin(), {"--idle-limit", "10"});
        m_sim.emplace(program, arguments, m_dir, "sim");
        m_device = m_sim->first_line(5000);
        ASSERT_FALSE(m_device.empty()) << m_sim->err();
        if (connect)
            m_sender.emplace(m_device);
    }

    void expect_blocks(std::uint32_t count)
    {
        write_file(m_dir.file("expected.hex"), hex_for_blocks(count));
    }

    // Waits for a "C" sent after this call, as an uploader that purges its input first does.
    void wait_for_request()
    {
        m_sender->discard_input();
        int byte;
        do
            byte = m_sender->reply(reply_wait_ms);
        while (byte >= 0 && byte != 'C');
        ASSERT_EQ(byte, 'C');
    }

    int send_block(std::uint8_t number, const std::string& record, int wait_ms = reply_wait_ms)
    {
        m_sender->send(test_sender::block(number, record));
        return m_sender->reply(wait_ms);
    }

    int send_eot()
    {
        m_sender->send("\x04");
        return m_sender->reply(reply_wait_ms);
    }

    // Closes the line as an uploader does after the last reply, and waits for the target to end.
    int finish()
    {
        m_sender.reset();
        return m_sim->wait(5000);
    }

    temp_dir m_dir;
    std::optional<background_process> m_sim;
    std::string m_device;
    std::optional<test_sender> m_sender;
};

TEST_F(pic18sim_run, asks_for_crc_mode_about_once_a_second)
{
    const auto opened = std::chrono::steady_clock::now();
    start({});
    int requests = 0;
    for (int byte = m_sender->reply(2500); byte >= 0; byte = m_sender->reply(2500)) {
        ASSERT_EQ(byte, 'C');
        if (++requests == 4)
            break;
    }
    ASSERT_EQ(requests, 4);
    // The first may be one sent just before the line was opened, then one a second: some 3 to 4 s.
    const auto took = std::chrono::steady_clock::now() - opened;
    EXPECT_GE(took, std::chrono::milliseconds(2500));
    EXPECT_LE(took, std::chrono::milliseconds(6000));
}

// An uploader that reads a "C" which has waited for it, then starts its block, would meet the
// next "C" where it expects the block's reply; a "C" nobody reads at once is therefore taken back.
TEST_F(pic18sim_run, a_request_left_unread_is_taken_back)
{
    start({});
    // Two in a row, the second one fresh: it came as it was sent.
    ASSERT_EQ(m_sender->reply(2500), 'C');
    ASSERT_EQ(m_sender->reply(2500), 'C');
    const auto fresh = std::chrono::steady_clock::now();
    // The next "C" comes about a second later; 400 ms after that it must be gone, and the
    // one after it is still 600 ms away.
    std::this_thread::sleep_until(fresh + std::chrono::milliseconds(1400));
    EXPECT_EQ(m_sender->reply(0), test_sender::timed_out);
    EXPECT_EQ(m_sender->reply(2500), 'C');
}

TEST_F(pic18sim_run, programs_a_clean_transfer_and_writes_it_out)
{
    expect_blocks(3);
    start({"--expect", m_dir.file("expected.hex"), "--output", m_dir.file("out.hex")});
    wait_for_request();
    for (std::uint8_t block = 1; block <= 3; ++block)
        EXPECT_EQ(send_block(block, record_for(block)), ack);
    EXPECT_EQ(send_eot(), ack);
    EXPECT_EQ(finish(), 0) << m_sim->err();
    const std::string out = m_sim->out();
    EXPECT_TRUE(contains(out, "Transfer complete: 3 blocks programmed (0 NAK sent, 0 repeated blocks, 0 faults")) << out;
    EXPECT_TRUE(contains(out, "  0000  BBBBBBBB###.....")) << out;
    EXPECT_TRUE(contains(out, "Verdict: MATCH.")) << out;
    EXPECT_EQ(read_file(m_dir.file("out.hex")), hex_for_blocks(3));
}

TEST_F(pic18sim_run, block_numbers_wrap_after_255)
{
    expect_blocks(300);
    start({"--expect", m_dir.file("expected.hex")});
    wait_for_request();
    for (std::uint32_t block = 1; block <= 300; ++block)
        ASSERT_EQ(send_block(static_cast<std::uint8_t>(block), record_for(block)), ack) << block;
    EXPECT_EQ(send_eot(), ack);
    EXPECT_EQ(finish(), 0) << m_sim->err();
    EXPECT_TRUE(contains(m_sim->out(), "300 blocks programmed")) << m_sim->out();
    EXPECT_TRUE(contains(m_sim->out(), "Verdict: MATCH.")) << m_sim->out();
}

struct damage_case
{
    const char* name;
    std::string bytes; // sent in place of the first block
    const char* report;
};

void PrintTo(const damage_case& c, std::ostream* os)
{
    *os << c.name;
}

std::string damaged(std::string block, std::size_t offset, char value)
{
    block[offset] = value;
    return block;
}

class damaged_block : public pic18sim_run, public testing::WithParamInterface<damage_case>
{
};

// The damaged block carries another record than the good one, so a match proves it was never programmed.
TEST_P(damaged_block, is_answered_nak_and_not_programmed)
{
    expect_blocks(1);
    start({"--expect", m_dir.file("expected.hex")});
    wait_for_request();
    m_sender->send(GetParam().bytes);
    EXPECT_EQ(m_sender->reply(reply_wait_ms), nak);
    EXPECT_EQ(send_block(1, record_for(1)), ack);
    EXPECT_EQ(send_eot(), ack);
    EXPECT_EQ(finish(), 0);
    EXPECT_TRUE(contains(m_sim->err(), GetParam().report)) << m_sim->err();
    EXPECT_TRUE(contains(m_sim->out(), "Transfer complete: 1 blocks programmed (1 NAK sent")) << m_sim->out();
    EXPECT_TRUE(contains(m_sim->out(), "Verdict: MATCH.")) << m_sim->out();
}

const std::string other_block = test_sender::block(1, program_record(0x1000, 0x55));

// A block whose last byte (the CRC's low byte) is the given one, with a noise byte inserted in
// its data: the last byte then follows the block's 133 bytes as if it were a command.
std::string noisy_block_ending_in(std::uint8_t last)
{
    std::string record = program_record(0x1000, 0x55);
    for (int padding = 0; padding < 256; ++padding) {
        record[127] = static_cast<char>(padding);
        std::string block = test_sender::block(1, record);
        if (static_cast<std::uint8_t>(block.back()) == last)
            return block.insert(70, 1, '\x33');
    }
    return "no such block";
}

INSTANTIATE_TEST_SUITE_P(
    pic18sim, damaged_block,
    testing::Values(damage_case{"crc_low_byte", damaged(other_block, 132, other_block[132] ^ 1), "CRC error"},
                    damage_case{"crc_high_byte", damaged(other_block, 131, other_block[131] ^ 0x80), "CRC error"},
                    damage_case{"data_byte", damaged(other_block, 70, other_block[70] ^ 0x10), "CRC error"},
                    damage_case{"complement", damaged(other_block, 2, '\xFF'), "damaged block number"},
                    damage_case{"out_of_sequence", test_sender::block(2, program_record(0x1000, 0x55)),
                                "block number 2 out of sequence, expected 1"},
                    damage_case{"cut_short", other_block.substr(0, 60), "only 60 of 133 bytes arrived"},
                    damage_case{"byte_inserted_then_eot", noisy_block_ending_in(0x04), "CRC error"},
                    damage_case{"byte_inserted_then_soh", noisy_block_ending_in(0x01), "CRC error"}),
    [](const testing::TestParamInfo<damage_case>& info) { return std::string(info.param.name); });

TEST_F(pic18sim_run, a_repeated_block_is_acknowledged_but_not_programmed_again)
{
    expect_blocks(2);
    start({"--expect", m_dir.file("expected.hex")});
    wait_for_request();
    EXPECT_EQ(send_block(1, record_for(1)), ack);
    // Different content under the same number: had it been programmed, the part would not match.
    EXPECT_EQ(send_block(1, program_record(0x200, 0xEE)), ack);
    EXPECT_EQ(send_block(2, record_for(2)), ack);
    EXPECT_EQ(send_eot(), ack);
    EXPECT_EQ(finish(), 0);
    EXPECT_TRUE(contains(m_sim->out(), "2 blocks programmed (0 NAK sent, 1 repeated blocks")) << m_sim->out();
    EXPECT_TRUE(contains(m_sim->out(), "Verdict: MATCH.")) << m_sim->out();
}

struct refusal_case
{
    const char* name;
    std::string record;
    const char* report;
};

void PrintTo(const refusal_case& c, std::ostream* os)
{
    *os << c.name;
}

class refused_record : public pic18sim_run, public testing::WithParamInterface<refusal_case>
{
};

// Refusing with NAK every time makes an uploader give up instead of reporting success.
TEST_P(refused_record, is_answered_nak_every_time)
{
    expect_blocks(0);
    start({"--expect", m_dir.file("expected.hex")});
    wait_for_request();
    EXPECT_EQ(send_block(1, GetParam().record), nak);
    EXPECT_EQ(send_block(1, GetParam().record), nak);
    EXPECT_EQ(send_eot(), ack);
    EXPECT_EQ(finish(), 0);
    EXPECT_TRUE(contains(m_sim->err(), std::string("block 1: record refused, ") + GetParam().report)) << m_sim->err();
    EXPECT_TRUE(contains(m_sim->out(), "0 blocks programmed (2 NAK sent")) << m_sim->out();
}

std::string kind_7()
{
    std::string record = program_record(0x400, 0);
    record[0] = 7;
    return record;
}

INSTANTIATE_TEST_SUITE_P(
    pic18sim, refused_record,
    testing::Values(refusal_case{"unknown_kind", kind_7(), "unknown record kind 0x07"},
                    refusal_case{"bootloader_area", program_record(0x100, 0), "program block address 0x0100 lies in the protected bootloader area"},
                    refusal_case{"misaligned", program_record(0x420, 0), "program block address 0x0420 is not a multiple of 0x40"}),
    [](const testing::TestParamInfo<refusal_case>& info) { return std::string(info.param.name); });

// One step of an upload: a block of the transfer (or 0 for the EOT) and the answer expected.
struct step
{
    std::uint32_t block;
    int reply;
};

constexpr std::uint32_t eot = 0;
constexpr int silence = test_sender::timed_out;
constexpr int hang_up = test_sender::hung_up;

struct fault_case
{
    const char* name;
    std::vector<std::string> options;
    std::vector<step> steps;
    std::uint32_t blocks_programmed;
    int exit_code;
    const char* report;
};

void PrintTo(const fault_case& c, std::ostream* os)
{
    *os << c.name;
}

class injected_fault : public pic18sim_run, public testing::WithParamInterface<fault_case>
{
};

TEST_P(injected_fault, answers_as_asked_and_programs_each_block_once)
{
    const fault_case& c = GetParam();
    expect_blocks(c.blocks_programmed);
    std::vector<std::string> options = c.options;
    options.push_back("--expect");
    options.push_back(m_dir.file("expected.hex"));
    start(options);
    wait_for_request();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const step& s = c.steps[i];
        const int reply = s.block == eot ? send_eot()
                                         : send_block(static_cast<std::uint8_t>(s.block), record_for(s.block),
                                                      s.reply == silence ? 1500 : reply_wait_ms);
        EXPECT_EQ(reply, s.reply) << "step " << i;
    }
    EXPECT_EQ(finish(), c.exit_code) << m_sim->err();
    EXPECT_TRUE(contains(m_sim->err(), c.report)) << m_sim->err();
    EXPECT_TRUE(contains(m_sim->out(), "Verdict: MATCH.")) << m_sim->out();
}

INSTANTIATE_TEST_SUITE_P(
    pic18sim, injected_fault,
    testing::Values(
        fault_case{"nak", {"--nak", "2"}, {{1, ack}, {2, nak}, {2, ack}, {3, ack}, {eot, ack}}, 3, 0,
                   "fault: block 2 refused with NAK"},
        fault_case{"nak_twice", {"--nak", "2", "--nak", "2"}, {{1, ack}, {2, nak}, {2, nak}, {2, ack}, {eot, ack}}, 2, 0,
                   "fault: block 2 refused with NAK"},
        fault_case{"reply_byte", {"--reply", "1:0xff"}, {{1, 0xFF}, {1, ack}, {2, ack}, {eot, ack}}, 2, 0,
                   "block 1 again: acknowledged, not programmed twice"},
        fault_case{"reply_c", {"--reply", "2:67"}, {{1, ack}, {2, 'C'}, {2, ack}, {eot, ack}}, 2, 0,
                   "fault: block 2 answered 0x43 in place of ACK"},
        fault_case{"silent", {"--silent", "1"}, {{1, silence}, {1, ack}, {eot, ack}}, 1, 0,
                   "fault: block 1 left unanswered"},
        fault_case{"corrupt", {"--corrupt", "2"}, {{1, ack}, {2, nak}, {2, ack}, {eot, ack}}, 2, 0, "block 2: CRC error"},
        fault_case{"refuse_eot", {"--refuse-eot", "2"}, {{1, ack}, {eot, nak}, {eot, nak}, {eot, ack}}, 1, 0,
                   "fault: EOT refused with NAK"},
        fault_case{"several_blocks",
                   {"--corrupt", "1", "--nak", "3", "--reply", "3:0x15", "--refuse-eot", "1"},
                   {{1, nak}, {1, ack}, {2, ack}, {3, nak}, {3, nak}, {3, ack}, {4, ack}, {eot, nak}, {eot, ack}},
                   4,
                   0,
                   "fault: block 3 answered 0x15 in place of ACK"},
        fault_case{"hang_up_after_two", {"--hang-up-after", "2"}, {{1, ack}, {2, ack}, {3, hang_up}}, 2, 1,
                   "fault: hanging up as block 3 arrives"},
        fault_case{"hang_up_at_once", {"--hang-up-after", "0"}, {{1, hang_up}}, 0, 1,
                   "fault: hanging up as block 1 arrives"}),
    [](const testing::TestParamInfo<fault_case>& info) { return std::string(info.param.name); });

TEST_F(pic18sim_run, ends_when_the_sender_closes_the_line)
{
    start({});
    wait_for_request();
    EXPECT_EQ(send_block(1, record_for(1)), ack);
    m_sender.reset();
    EXPECT_EQ(m_sim->wait(3000), 1);
    EXPECT_TRUE(contains(m_sim->out(), "Transfer incomplete: the sender closed the line after 1 blocks"))
        << m_sim->out();
}

TEST_F(pic18sim_run, gives_up_after_the_idle_limit)
{
    m_sim.emplace(program, std::vector<std::string>{"--idle-limit", "1"}, m_dir, "sim");
    EXPECT_EQ(m_sim->wait(4000), 1);
    EXPECT_TRUE(contains(m_sim->out(), "Transfer incomplete: nothing arrived for 1 s, after 0 blocks")) << m_sim->out();
}

TEST_F(pic18sim_run, a_part_unlike_the_expected_file_gives_exit_code_2)
{
    expect_blocks(2);
    start({"--expect", m_dir.file("expected.hex")});
    wait_for_request();
    EXPECT_EQ(send_block(1, record_for(1)), ack);
    EXPECT_EQ(send_eot(), ack);
    EXPECT_EQ(finish(), 2);
    EXPECT_TRUE(contains(m_sim->out(), "Verdict: MISMATCH. 64 bytes differ from " + m_dir.file("expected.hex") +
                                           ":\n  0x000240  part 0xFF  file 0x02\n"))
        << m_sim->out();
}

TEST_F(pic18sim_run, the_link_leads_to_the_line_and_goes_when_the_program_ends)
{
    const std::string link = m_dir.file("target");
    start({"--link", link}, false);
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), m_device);
    m_sender.emplace(link);
    wait_for_request();
    EXPECT_EQ(send_eot(), ack);
    EXPECT_EQ(finish(), 0);
    EXPECT_FALSE(file_exists(link));
}

TEST_F(pic18sim_run, a_signal_stops_it_cleanly)
{
    const std::string link = m_dir.file("target");
    start({"--link", link});
    wait_for_request();
    m_sim->signal(SIGTERM);
    EXPECT_EQ(m_sim->wait(3000), 1);
    EXPECT_TRUE(contains(m_sim->out(), "Transfer interrupted after 0 blocks")) << m_sim->out();
    EXPECT_FALSE(file_exists(link));
}

// A serial device as the target finds it: the terminal end of a pseudo-terminal that the test
// holds, with the settings a previous user may have left on it.
class pic18sim_device : public testing::Test
{
protected:
    void SetUp() override
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(m_master, 0);
        ASSERT_EQ(grantpt(m_master), 0);
        ASSERT_EQ(unlockpt(m_master), 0);
        m_path = ptsname(m_master);
        m_terminal = ::open(m_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(m_terminal, 0);
        termios settings;
        ASSERT_EQ(tcgetattr(m_master, &settings), 0);
        cfmakeraw(&settings);
        ASSERT_EQ(tcsetattr(m_master, TCSANOW, &settings), 0);
    }

    void TearDown() override
    {
        if (m_terminal >= 0)
            ::close(m_terminal);
        if (m_master >= 0)
            ::close(m_master);
    }

    void start()
    {
        m_sim.emplace(program, std::vector<std::string>{"--idle-limit", "10", "--device", m_path}, m_dir, "sim");
        ASSERT_EQ(m_sim->first_line(5000), m_path) << m_sim->err();
    }

    int next_byte(int timeout_ms)
    {
        pollfd waiting = {m_master, POLLIN, 0};
        if (poll(&waiting, 1, timeout_ms) != 1)
            return test_sender::timed_out;
        unsigned char byte;
        return ::read(m_master, &byte, 1) == 1 ? byte : test_sender::hung_up;
    }

    temp_dir m_dir;
    int m_master = -1;
    int m_terminal = -1;
    std::string m_path;
    std::optional<background_process> m_sim;
};

// With hardware or XON/XOFF flow control left on, a write waits for a signal that a bootloader
// link never gives.
TEST_F(pic18sim_device, flow_control_left_on_the_device_is_switched_off)
{
    termios settings;
    ASSERT_EQ(tcgetattr(m_terminal, &settings), 0);
    settings.c_cflag |= CRTSCTS;
    settings.c_iflag |= IXON | IXOFF | IXANY;
    ASSERT_EQ(tcsetattr(m_terminal, TCSANOW, &settings), 0);
    start();
    ASSERT_EQ(next_byte(3000), 'C');
    ASSERT_EQ(tcgetattr(m_terminal, &settings), 0);
    EXPECT_EQ(settings.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(settings.c_iflag & (IXON | IXOFF | IXANY), 0u);
    m_sim->signal(SIGTERM);
    EXPECT_EQ(m_sim->wait(3000), 1);
}

TEST_F(pic18sim_device, a_signal_stops_it_while_a_write_is_held_up)
{
    // Output suspended as by an XOFF: the first "C" cannot leave.
    ASSERT_EQ(tcflow(m_terminal, TCOOFF), 0);
    start();
    EXPECT_EQ(next_byte(300), test_sender::timed_out);
    m_sim->signal(SIGTERM);
    EXPECT_EQ(m_sim->wait(5000), 1);
    EXPECT_TRUE(contains(m_sim->out(), "Transfer interrupted after 0 blocks")) << m_sim->out();
}

struct command_line_case
{
    const char* name;
    std::vector<std::string> arguments;
    int exit_code;
    const char* out;
    const char* err;
};

void PrintTo(const command_line_case& c, std::ostream* os)
{
    *os << c.name;
}

class command_line : public testing::TestWithParam<command_line_case>
{
};

TEST_P(command_line, is_checked_before_the_line_opens)
{
    temp_dir dir;
    write_file(dir.file("bad.hex"), ":02020000ABCD85\n:00000001FF\n");
    write_file(dir.file("file"), "not a link");
    std::vector<std::string> argv = {"pic18sim"};
    for (const std::string& a : GetParam().arguments)
        argv.push_back(a.rfind("@", 0) == 0 ? dir.file(a.substr(1)) : a);
    const process_result result = run_process(program, argv);
    EXPECT_EQ(result.exit_code, GetParam().exit_code);
    EXPECT_TRUE(contains(result.out, GetParam().out)) << result.out;
    EXPECT_TRUE(contains(result.err, GetParam().err)) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    pic18sim, command_line,
    testing::Values(
        command_line_case{"help", {"--help"}, 0, "Usage: pic18sim [options]", ""},
        command_line_case{"version", {"--version"}, 0, "pic18sim 1.", ""},
        command_line_case{"unknown_option", {"--bogus"}, 1, "", "\nError: Bad command line: unknown option --bogus\n\nUsage:\npic18sim ["},
        command_line_case{"missing_value", {"--nak"}, 1, "", "Error: Bad command line: --nak needs a value"},
        command_line_case{"block_zero", {"--nak", "0"}, 1, "", "--nak wants a number from 1 to"},
        command_line_case{"reply_without_byte", {"--reply", "3"}, 1, "", "--reply wants BLOCK:BYTE, not \"3\""},
        command_line_case{"reply_byte_too_big", {"--reply", "3:256"}, 1, "", "--reply wants a number from 0 to 255"},
        command_line_case{"stray_argument", {"extra"}, 1, "", "unexpected argument extra"},
        command_line_case{"link_with_device", {"--link", "x", "--device", "/dev/null"}, 1, "", "--link is for the pseudo-terminal"},
        command_line_case{"expected_file_missing", {"--expect", "@none.hex"}, 1, "", "Error: Cannot open "},
        command_line_case{"expected_file_broken", {"--expect", "@bad.hex"}, 1, "", "bad.hex line 1: checksum mismatch"},
        command_line_case{"link_over_a_file", {"--link", "@file", "--idle-limit", "1"}, 1, "", "exists and is not a symbolic link"}),
    [](const testing::TestParamInfo<command_line_case>& info) { return std::string(info.param.name); });

} // namespace
