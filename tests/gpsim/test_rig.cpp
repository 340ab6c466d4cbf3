#include "rig_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace {

constexpr unsigned cycles_per_bit = 87; // 10 MHz instruction clock / 114943 Bd
// The bridge's stall for a flash erase or write and the EEPROM write time, in cycles.
constexpr unsigned flash_stall = 20000;
constexpr unsigned eeprom_write_time = 40000;
constexpr unsigned eecon1_wr = 0x02;
constexpr unsigned eecon1_free = 0x10;
constexpr unsigned pir2_eeif = 0x10;

byte_string text(const std::string& characters)
{
    return byte_string(characters.begin(), characters.end());
}

// Reads until nothing more comes for a while: how much comes back is what a test looks at.
byte_string receive_until_quiet(host_port& port)
{
    byte_string received;
    for (;;) {
        const byte_string more = port.receive(4096, std::chrono::milliseconds(300));
        if (more.empty())
            return received;
        received.insert(received.end(), more.begin(), more.end());
    }
}

class byte_values : public rig_test, public testing::WithParamInterface<const char*>
{
};

TEST_P(byte_values, every_value_goes_through_in_both_directions)
{
    start({firmware("monitor")}, [](gpsim_target_options& options) { options.processor = GetParam(); });
    host_port port(link());
    monitor part(port);
    // Each direction on its own: the part sends the values it counts itself, and counts the
    // values it receives against its own, so that errors cannot cancel out as in an echo.
    EXPECT_EQ(part.send_all(), all_byte_values());
    EXPECT_EQ(part.verify_all(all_byte_values()), 256u);
    byte_string reversed = all_byte_values();
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(part.verify_all(reversed), 0u);
}

INSTANTIATE_TEST_SUITE_P(processors, byte_values, testing::Values("p18f4620", "p18f2620"));

class flash_model : public rig_test
{
protected:
    // The monitor and an old application in the rows 0x3FC0-0x407F: every byte 0xF0 (0x3C in
    // the row at 0x4080), and EEPROM byte 3 = 0x33.
    void SetUp() override
    {
        start({firmware("monitor"),
               old_application({{0x3FC0, byte_string(64, 0xF0)},
                                {0x4000, byte_string(64, 0xF0)},
                                {0x4040, byte_string(64, 0xF0)},
                                {0x4080, byte_string(64, 0x3C)}},
                               {{3, 0x33}})});
        m_port = std::make_unique<host_port>(link());
        m_part = std::make_unique<monitor>(*m_port);
    }

    monitor& part() { return *m_part; }

    std::unique_ptr<host_port> m_port;
    std::unique_ptr<monitor> m_part;
};

TEST_F(flash_model, flash_never_written_reads_ff)
{
    EXPECT_EQ(part().read(0x8000, 256), byte_string(256, 0xFF));
    EXPECT_EQ(part().read(0xFF00, 256), byte_string(256, 0xFF));
    EXPECT_EQ(part().read(0x4000, 4), byte_string(4, 0xF0));
    target().dump();
    const byte_string program = dump_file("program.bin");
    ASSERT_EQ(program.size(), 0x10000u);
    EXPECT_EQ(slice(program, 0x0000, 4), (byte_string{0x20, 0xEF, 0x00, 0xF0})); // goto 0x40
    EXPECT_EQ(slice(program, 0x0004, 0x3C), byte_string(0x3C, 0xFF));
    EXPECT_EQ(slice(program, 0x40C0, 0xBF40), byte_string(0xBF40, 0xFF));
}

TEST_F(flash_model, an_erase_sets_its_row_to_ff_and_ends_with_wr_and_free_clear)
{
    // Any address in the row selects it: TBLPTR<21:6>.
    const monitor::timed_result erase = part().erase(0x4011);
    EXPECT_EQ(erase.eecon1 & (eecon1_wr | eecon1_free), 0u);
    // The CPU stalls for the erase: 20000 cycles and the few instructions around WR.
    EXPECT_GE(erase.cycles, flash_stall);
    EXPECT_LE(erase.cycles, flash_stall + 20);
    EXPECT_EQ(part().read(0x3FC0, 64), byte_string(64, 0xF0));
    EXPECT_EQ(part().read(0x4000, 64), byte_string(64, 0xFF));
    EXPECT_EQ(part().read(0x4040, 64), byte_string(64, 0xF0));
}

TEST_F(flash_model, a_write_can_only_clear_bits)
{
    part().load(0x4080, byte_string(64, 0xF0));
    const monitor::timed_result write = part().write(0x4080);
    EXPECT_EQ(write.eecon1 & eecon1_wr, 0u);
    EXPECT_GE(write.cycles, flash_stall);
    EXPECT_LE(write.cycles, flash_stall + 20);
    // 0x3C AND 0xF0: gpsim on its own would have overwritten the cells.
    EXPECT_EQ(part().read(0x4080, 64), byte_string(64, 0x30));
    part().load(0x4080, byte_string(64, 0xFF));
    part().write(0x4080);
    EXPECT_EQ(part().read(0x4080, 64), byte_string(64, 0x30));
}

TEST_F(flash_model, a_write_takes_all_sixty_four_holding_registers)
{
    part().erase(0x4000);
    // Loaded from the row's start, TBLWT*+ leaves TBLPTR in the next row; the write takes the
    // address it is given, as firmware points TBLPTR back into the row.
    part().load(0x4000, pattern(64, 0x01));
    part().write(0x403F);
    EXPECT_EQ(part().read(0x4000, 64), pattern(64, 0x01));
    EXPECT_EQ(part().read(0x4040, 64), byte_string(64, 0xF0));
}

TEST_F(flash_model, bytes_left_out_of_the_load_keep_their_cells)
{
    part().load(0x400A, byte_string(10, 0x0F));
    part().write(0x4000);
    byte_string expected(64, 0xF0);
    std::fill(expected.begin() + 10, expected.begin() + 20, 0x00);
    EXPECT_EQ(part().read(0x4000, 64), expected);
}

TEST_F(flash_model, the_holding_registers_are_ff_again_after_a_write)
{
    part().erase(0x4000);
    part().erase(0x4040);
    part().load(0x4000, pattern(64, 0x40));
    part().write(0x4000);
    part().write(0x4040);
    EXPECT_EQ(part().read(0x4000, 64), pattern(64, 0x40));
    EXPECT_EQ(part().read(0x4040, 64), byte_string(64, 0xFF));
}

TEST_F(flash_model, a_write_without_the_unlock_sequence_does_nothing)
{
    part().erase(0x4000);
    part().load(0x4000, byte_string(64, 0x00));
    EXPECT_EQ(part().write_with_broken_unlock(0x4000) & eecon1_wr, 0u);
    EXPECT_EQ(part().read(0x4000, 64), byte_string(64, 0xFF));
    part().write(0x4000);
    EXPECT_EQ(part().read(0x4000, 64), byte_string(64, 0x00));
}

TEST_F(flash_model, an_eeprom_write_runs_with_wr_set_then_sets_eeif)
{
    EXPECT_EQ(part().eeprom_read(3), 0x33);
    EXPECT_EQ(part().eeprom_read(4), 0xFF);
    const monitor::eeprom_result write = part().eeprom_write(4, 0x5A);
    EXPECT_EQ(write.eecon1 & eecon1_wr, 0u);
    EXPECT_EQ(write.pir2 & pir2_eeif, pir2_eeif);
    // The firmware polled WR while the CPU ran on: each poll takes 6 cycles.
    EXPECT_GE(write.cycles, eeprom_write_time);
    EXPECT_LE(write.cycles, eeprom_write_time + 20);
    EXPECT_NEAR(write.polls, eeprom_write_time / 6, 5);
    EXPECT_EQ(part().eeprom_read(4), 0x5A);
    target().dump();
    const byte_string eeprom = dump_file("eeprom.bin");
    ASSERT_EQ(eeprom.size(), 1024u); // the 18F4620's whole data EEPROM
    EXPECT_EQ(eeprom[3], 0x33);
    EXPECT_EQ(eeprom[4], 0x5A);
    EXPECT_EQ(eeprom[5], 0xFF);
}

TEST_F(flash_model, code_the_firmware_writes_runs_as_written)
{
    // movlw 'J'; bra +1 (over the next word); movlw 'X'; goto 0x0300 (the monitor sends W)
    const byte_string code = {0x4A, 0x0E, 0x01, 0xD0, 0x58, 0x0E, 0x80, 0xEF, 0x01, 0xF0};
    part().erase(0x4000);
    part().load(0x4000, code);
    part().write(0x4000);
    EXPECT_EQ(part().jump(0x4000), 'J');
}

TEST_F(flash_model, a_goto_follows_a_rewritten_second_word)
{
    // movlw 'a' at 0x403C and the first word of a goto at 0x403E, its second word in the next
    // row: to 0x0300 (the monitor sends W), then rewritten to 0x0500 (it sends W + 1). The goto
    // has run in between, and gpsim reads a second word only when an instruction first runs.
    part().erase(0x4000);
    part().erase(0x4040);
    part().load(0x403C, {0x61, 0x0E, 0x80, 0xEF});
    part().write(0x4000);
    part().load(0x4040, {0x01, 0xF0});
    part().write(0x4040);
    EXPECT_EQ(part().jump(0x403C), 'a');
    part().erase(0x4040);
    part().load(0x4040, {0x02, 0xF0});
    part().write(0x4040);
    EXPECT_EQ(part().jump(0x403C), 'b');
}

class memory_dump : public rig_test
{
};

TEST_F(memory_dump, a_restart_from_the_dump_holds_the_same_bytes)
{
    start({firmware("monitor"), old_application({{0x4000, pattern(64, 0x80)}}, {{9, 0x99}})});
    {
        host_port port(link());
        monitor part(port);
        part.erase(0x4040);
        part.load(0x4040, pattern(64, 0x10, 3));
        part.write(0x4040);
        part.eeprom_write(0x10, 0x77);
    }
    target().dump();
    const byte_string program = dump_file("program.bin");
    const byte_string eeprom = dump_file("eeprom.bin");
    const byte_string config = dump_file("config.bin");
    EXPECT_EQ(slice(program, 0x4000, 64), pattern(64, 0x80));
    EXPECT_EQ(slice(program, 0x4040, 64), pattern(64, 0x10, 3));
    EXPECT_EQ(eeprom[9], 0x99);
    EXPECT_EQ(eeprom[0x10], 0x77);
    // The monitor's CONFIG lines: HS oscillator with the PLL (40 MHz), PWRT on, BOR and WDT
    // off, MCLR on, LVP off.
    EXPECT_EQ(config, (byte_string{0xFF, 0x06, 0x18, 0x1E, 0xFF, 0x81, 0x81, 0xFF, 0x0F, 0xC0, 0x0F, 0xE0, 0x0F, 0x40}));

    target().power_cycle();
    {
        host_port port(link());
        monitor part(port);
        EXPECT_EQ(part.read(0x4040, 64), pattern(64, 0x10, 3));
        EXPECT_EQ(part.eeprom_read(0x10), 0x77);
    }
    target().dump();
    EXPECT_EQ(dump_file("program.bin"), program);
    EXPECT_EQ(dump_file("eeprom.bin"), eeprom);
    EXPECT_EQ(dump_file("config.bin"), config);
}

TEST_F(memory_dump, stopping_writes_the_dump_and_removes_the_link)
{
    start({firmware("monitor")});
    {
        host_port port(link());
        monitor(port).eeprom_write(0x20, 0x42);
    }
    const gpsim_report report = target().stop();
    EXPECT_EQ(report.reason, "request");
    EXPECT_EQ(report.count("eeprom_writes"), 1);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link())));
    EXPECT_EQ(dump_file("eeprom.bin")[0x20], 0x42);
}

TEST_F(memory_dump, gpsim_halting_on_its_own_still_ends_with_a_dump)
{
    start({firmware("monitor")});
    {
        host_port port(link());
        monitor part(port);
        part.eeprom_write(0x30, 0x03);
        port.send({'H'});
    }
    const std::optional<gpsim_report> report = target().wait_stopped(std::chrono::seconds(20));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->reason, "halted by gpsim");
    EXPECT_EQ(dump_file("eeprom.bin")[0x30], 0x03);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link())));
    EXPECT_FALSE(target().running());
}

struct error_case
{
    const char* name;
    double bit_error_rate;
    double burst_rate;
    error_direction direction;
};

void PrintTo(const error_case& c, std::ostream* out)
{
    *out << c.name;
}

// Sends bytes to the echo firmware and returns what came back.
byte_string echo(const std::string& link, const byte_string& sent)
{
    host_port port(link);
    port.send(sent);
    return receive_until_quiet(port);
}

std::function<void(gpsim_target_options&)> with_errors(const error_case& c, std::uint64_t seed)
{
    return [c, seed](gpsim_target_options& options) {
        options.bit_error_rate = c.bit_error_rate;
        options.burst_rate = c.burst_rate;
        options.burst_length = 6;
        options.error_seed = seed;
        options.errors_to = c.direction;
    };
}

class bit_errors : public rig_test, public testing::WithParamInterface<error_case>
{
};

// Within five standard deviations of the binomial count.
void expect_rate(std::int64_t flipped, std::int64_t bits, double rate)
{
    const double mean = static_cast<double>(bits) * rate;
    const double spread = 5 * std::sqrt(mean * (1 - rate));
    EXPECT_GE(static_cast<double>(flipped), mean - spread) << "of " << bits << " bits";
    EXPECT_LE(static_cast<double>(flipped), mean + spread) << "of " << bits << " bits";
}

TEST_P(bit_errors, corrupt_bytes_at_the_set_rate)
{
    const error_case& c = GetParam();
    const byte_string sent = pattern(1500, 0x11, 7);
    start({firmware("echo")}, with_errors(c, 1));
    const byte_string received = echo(link(), sent);
    const gpsim_report report = target().stop();

    const bool to_part = c.direction != error_direction::to_host;
    const bool to_host = c.direction != error_direction::to_part;
    const bool errors = c.bit_error_rate > 0 || c.burst_rate > 0;
    EXPECT_EQ(report.count("bytes_to_part"), 1500);
    EXPECT_EQ(report.count("to_part_bits"), 15000);
    EXPECT_EQ(report.count("to_part_bits_flipped") > 0, errors && to_part);
    EXPECT_EQ(report.count("to_part_frames_corrupted") > 0, errors && to_part);
    EXPECT_EQ(report.count("to_host_bits_flipped") > 0, errors && to_host);
    EXPECT_EQ(report.count("to_host_frames_corrupted") > 0, errors && to_host);
    EXPECT_EQ(report.count("to_part_bursts") > 0, c.burst_rate > 0 && to_part);
    // The part's receiver reads what the line carries: inverted stop bits, and frames taken
    // from the wrong falling edge, end in framing errors there and nowhere else.
    EXPECT_EQ(report.count("part_framing_errors") > 0, errors && to_part);
    EXPECT_EQ(report.count("to_host_bursts") > 0, c.burst_rate > 0 && to_host);
    if (c.burst_rate == 0) {
        if (to_part)
            expect_rate(report.count("to_part_bits_flipped"), report.count("to_part_bits"), c.bit_error_rate);
        if (to_host)
            expect_rate(report.count("to_host_bits_flipped"), report.count("to_host_bits"), c.bit_error_rate);
    }
    if (!errors) {
        EXPECT_EQ(received, sent);
        return;
    }
    std::size_t differing = received.size() > sent.size() ? received.size() - sent.size() : sent.size() - received.size();
    for (std::size_t i = 0; i < std::min(sent.size(), received.size()); ++i)
        differing += received[i] != sent[i] ? 1 : 0;
    EXPECT_GT(differing, 0u);
}

INSTANTIATE_TEST_SUITE_P(cases, bit_errors,
                         testing::Values(error_case{"none", 0, 0, error_direction::both},
                                         error_case{"to_part", 0.003, 0, error_direction::to_part},
                                         error_case{"to_host", 0.003, 0, error_direction::to_host},
                                         error_case{"both", 0.003, 0, error_direction::both},
                                         error_case{"bursts", 0, 0.0005, error_direction::both}),
                         [](const testing::TestParamInfo<error_case>& info) { return std::string(info.param.name); });

class bit_error_seed : public rig_test
{
};

TEST_F(bit_error_seed, the_same_seed_gives_the_same_errors)
{
    const error_case errors{"both", 0.003, 0.0005, error_direction::both};
    const byte_string sent = pattern(600, 0x23, 5);
    std::vector<byte_string> received;
    std::vector<std::map<std::string, std::int64_t>> counts;
    for (std::uint64_t seed : {7, 7, 8}) {
        start({firmware("echo")}, with_errors(errors, seed));
        received.push_back(echo(link(), sent));
        counts.push_back(target().stop().counts);
        // Everything but the clocks.
        counts.back().erase("simulated_us");
        counts.back().erase("host_ms");
        m_target.reset();
    }
    EXPECT_NE(received[0], sent);
    EXPECT_EQ(received[0], received[1]);
    EXPECT_EQ(counts[0], counts[1]);
    EXPECT_NE(counts[0], counts[2]);
}

class answer_log : public rig_test
{
};

TEST_F(answer_log, gives_the_turnaround_of_a_known_delay)
{
    // The delayed echo waits 1 + 604 * ANSWER_LOOPS cycles, and 12 cycles more pass between the
    // poll that finds RCIF and the TXREG write (firmware/echo.asm). Its EUSART sets RCIF in
    // the stop bit and starts the start bit on its bit clock: up to a bit either way.
    const double delay_cycles = 1 + 604.0 * ANSWER_LOOPS + 12;
    const std::string stats = m_dir.file("answers.txt");
    start({firmware("delayed_echo")}, [&stats](gpsim_target_options& options) { options.stats_file = stats; });
    {
        host_port port(link());
        for (std::uint8_t value : {0x00, 0x55, 0xFF, 0x80})
            ASSERT_EQ(port.ask({value}, 1), byte_string{value});
    }
    target().stop();

    std::ifstream in(stats);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "# start_us byte turnaround_us");
    std::vector<std::string> bytes;
    double previous_start = -1;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        double start_us = 0;
        std::string value;
        double turnaround_us = 0;
        ASSERT_TRUE(fields >> start_us >> value >> turnaround_us) << line;
        bytes.push_back(value);
        EXPECT_GT(start_us, previous_start);
        previous_start = start_us;
        EXPECT_NEAR(turnaround_us * 10, delay_cycles, cycles_per_bit) << line;
    }
    EXPECT_EQ(bytes, (std::vector<std::string>{"0x00", "0x55", "0xFF", "0x80"}));
}

TEST_F(answer_log, marks_bytes_sent_before_any_was_received)
{
    const std::string stats = m_dir.file("answers.txt");
    start({firmware("glitch")}, [&stats](gpsim_target_options& options) { options.stats_file = stats; });
    {
        host_port port(link());
        ASSERT_EQ(port.receive(2), (byte_string{'O', 'K'}));
    }
    target().stop();
    std::ifstream in(stats);
    std::string header, first, second;
    std::getline(in, header);
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_NE(first.find(" 0x4F -"), std::string::npos) << first;
    EXPECT_NE(second.find(" 0x4B -"), std::string::npos) << second;
}

struct restart_case
{
    const char* name;
    std::uint8_t command; // what firmware/restart.asm does between the 'A' and the burst
    bool break_on_line;   // RC6 is driven low as a port pin while the EUSART is off
};

void PrintTo(const restart_case& c, std::ostream* out)
{
    *out << c.name;
}

class eusart_restart : public rig_test, public testing::WithParamInterface<restart_case>
{
};

// The firmware answers each command with 'A'; as soon as the 'A' has left the shift register it
// turns the EUSART off as the command says (as the bootloader does before it starts the
// application), sets it up again and sends "0123456789" back to back. Each case runs twice with
// a plain set-up (command 0) in between, which takes a case that left the 8-bit generator back
// to the 16-bit one.
TEST_P(eusart_restart, every_byte_of_the_burst_arrives_and_nothing_else)
{
    const restart_case& c = GetParam();
    const byte_string after_case = text(c.break_on_line ? std::string("A\0", 2) + "0123456789" : "A0123456789");
    const byte_string after_plain = text("A0123456789");
    start({firmware("restart")});
    {
        host_port port(link());
        for (const std::uint8_t command : {c.command, std::uint8_t{0}, c.command}) {
            port.send({command});
            const byte_string& expected = command == c.command ? after_case : after_plain;
            ASSERT_EQ(port.receive(expected.size()), expected) << "after command " << unsigned{command};
        }
        EXPECT_EQ(receive_until_quiet(port), byte_string{});
    }
    const gpsim_report report = target().stop();
    // A break is a 0x00 whose stop bit is low; nothing else may lack its stop bit.
    EXPECT_EQ(report.count("framing_errors"), c.break_on_line ? 2 : 0);
    EXPECT_EQ(report.count("false_starts"), 0);
    EXPECT_EQ(report.count("noise_edges"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    cases, eusart_restart,
    testing::Values(restart_case{"as_the_bootloader_leaves_it", 0x07, false},
                    restart_case{"spen_cleared", 0x01, false},
                    restart_case{"txsta_cleared", 0x02, false},
                    restart_case{"baudcon_cleared", 0x04, false},
                    restart_case{"off_for_twelve_frames", 0x0F, false},
                    restart_case{"to_the_8_bit_generator", 0x10, false},
                    restart_case{"as_the_bootloader_leaves_it_to_the_8_bit_generator", 0x17, false},
                    restart_case{"rc6_a_port_pin_while_spen_is_clear", 0x21, true},
                    restart_case{"rc6_a_port_pin_with_everything_cleared", 0x27, true},
                    restart_case{"rc6_kept_by_the_eusart_while_it_is_on", 0x20, false}),
    [](const testing::TestParamInfo<restart_case>& info) { return std::string(info.param.name); });

class line : public rig_test
{
};

TEST_F(line, a_burst_as_soon_as_the_eusart_is_set_up_arrives_whole)
{
    // Until the firmware sets the EUSART up, RC6 is an input that the line's pull-up holds high;
    // the first start bit follows the set-up before the line has been idle for a whole frame.
    start({firmware("burst")});
    {
        host_port port(link());
        EXPECT_EQ(port.receive(10), text("0123456789"));
        EXPECT_EQ(receive_until_quiet(port), byte_string{});
    }
    const gpsim_report report = target().stop();
    EXPECT_EQ(report.count("noise_edges"), 0);
    EXPECT_EQ(report.count("framing_errors"), 0);
}

TEST_F(line, start_up_noise_on_tx_is_not_a_byte)
{
    start({firmware("glitch")});
    {
        host_port port(link());
        EXPECT_EQ(receive_until_quiet(port), (byte_string{'O', 'K'}));
    }
    const gpsim_report report = target().stop();
    EXPECT_GE(report.count("noise_edges"), 1);
    EXPECT_EQ(report.count("bytes_to_host"), 2);
}

TEST_F(line, the_part_waits_until_the_host_opens_the_link)
{
    start({firmware("glitch")});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const gpsim_report waited = target().stop();
    EXPECT_EQ(waited.count("simulated_us"), 0);

    start({firmware("glitch")}, [](gpsim_target_options& options) { options.wait_for_host = false; });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const gpsim_report ran = target().stop();
    EXPECT_GT(ran.count("simulated_us"), 0);
    // Nobody listened: what the part sent is lost, as on a wire, not kept for the next host.
    EXPECT_EQ(ran.count("bytes_dropped"), 2);
}

TEST_F(line, an_explicit_start_runs_the_part_without_a_host)
{
    start({firmware("glitch")});
    target().start_now();
    target().start_now(); // running already: said again at once
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GT(target().stop().count("simulated_us"), 0);
}

TEST_F(line, what_the_host_sent_right_before_closing_reaches_the_part)
{
    start({firmware("monitor")}, [](gpsim_target_options& options) { options.wait_for_host = false; });
    // One command at a time, each from a host that closes its end at once: the monitor takes
    // 4 ms of simulated time over a write and would lose commands sent on top of it, and its
    // answer must have gone (to nobody) before the next host opens the line. On a loaded machine
    // gpsim can take far longer than those 4 ms of its own time: leave it plenty.
    for (std::uint8_t address = 0; address < 5; ++address) {
        host_port(link()).send({'P', address, static_cast<std::uint8_t>(0xA0 + address)});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    host_port port(link());
    // A host that takes a while to close after its write (a loaded machine) can still have the
    // line open when the answer comes, and a pseudo-terminal may hand bytes its writer sent just
    // before that host closed to the next one that opens it: start clean.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    port.discard_input();
    monitor part(port);
    for (std::uint8_t address = 0; address < 5; ++address)
        EXPECT_EQ(part.eeprom_read(address), 0xA0 + address);
    EXPECT_EQ(part.eeprom_read(5), 0xFF);
}

TEST_F(line, what_a_host_left_unread_is_not_handed_to_the_next)
{
    // A pseudo-terminal keeps what its reader left unread for whoever opens it next; a serial
    // port's driver empties its queue on the last close. An uploader would take a 'C' in what
    // the program said to the host before it for the bootloader's handshake.
    start({firmware("echo")}, [](gpsim_target_options& options) { options.wait_for_host = false; });
    {
        host_port first(link());
        first.send(text("ABC"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the echo waits, unread
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    host_port second(link());
    EXPECT_EQ(receive_until_quiet(second), byte_string{});
    second.send(text("x"));
    EXPECT_EQ(second.receive(1), text("x"));
}

TEST_F(line, paced_time_never_runs_ahead_of_the_wall_clock)
{
    start({firmware("delayed_echo")}, [](gpsim_target_options& options) { options.paced = true; });
    const double delay_ms = (1 + 604.0 * ANSWER_LOOPS) / 1e4;
    {
        host_port port(link());
        for (std::uint8_t value : {0x01, 0x02, 0x03}) {
            const auto sent = std::chrono::steady_clock::now();
            ASSERT_EQ(port.ask({value}, 1), byte_string{value});
            const double round_trip_ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
            // However fast gpsim runs, never less than the delay, short of the 1 ms the part's
            // clock may catch up after gpsim fell behind (the frames on the wire, 0.17 ms,
            // cover the 87 us pacing lets pass between two looks at the clock).
            EXPECT_GE(round_trip_ms, delay_ms - 1.0);
        }
    }
    const gpsim_report report = target().stop();
    // Pacing looks at the clock once a frame (87 us of simulated time).
    EXPECT_LE(report.count("simulated_us"), report.count("host_ms") * 1000 + 1000);
    // Where gpsim fell behind by more than 1 ms, the part's time stood still rather than catching up.
    EXPECT_LE(report.count("simulated_us") + report.count("paced_lag_us"), report.count("host_ms") * 1000 + 2000);
}

TEST_F(line, a_file_at_the_link_path_is_left_alone)
{
    write_file(link(), "not a link");
    EXPECT_THROW(start({firmware("glitch")}), std::runtime_error);
    EXPECT_EQ(read_file(link()), "not a link");
}

TEST_F(line, a_link_to_anything_but_a_pseudo_terminal_is_left_alone)
{
    ASSERT_EQ(symlink("/etc/hostname", link().c_str()), 0);
    EXPECT_THROW(start({firmware("glitch")}), std::runtime_error);
    EXPECT_EQ(std::filesystem::read_symlink(link()), "/etc/hostname");
}

TEST_F(line, an_old_link_of_ours_is_replaced)
{
    ASSERT_EQ(symlink("/dev/pts/999999", link().c_str()), 0);
    start({firmware("glitch")});
    EXPECT_EQ(std::filesystem::read_symlink(link()), target().terminal());
    host_port port(link());
    EXPECT_EQ(port.receive(2), (byte_string{'O', 'K'}));
}

} // namespace
