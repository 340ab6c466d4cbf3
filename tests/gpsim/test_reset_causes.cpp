// The bootloader goes by the cause of each reset, on gpsim: for one part of each family (and the
// 18F4620), from a part that holds an application, each cause takes its path (a short window after
// a power-up or brown-out, the whole window after an external reset or the RESET instruction, the
// application at once after a watchdog or stack reset), tarlow uploads after each entry into the
// bootloader, and the application finds RCON and STKPTR as the part had them at the reset in the
// bootloader's copies. The application is tests/gpsim/firmware/reset_probe.asm: it reports RCON,
// the copies and STKPTR at start and makes the next reset on command. The bootloader is the
// family's ready-made file built again with the watchdog's postscaler at 1:1, so that the
// watchdog, once the application turns it on, resets the part within milliseconds.
#include "bootloader_rig.hpp"
#include "examples.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace bootloader_rig;

const std::string source_dir = SOURCE_DIR;

// What reset_probe says at its start.
struct probe_report
{
    unsigned rcon = 0;        // as it reads it: the bootloader has set RI, POR and BOR again
    unsigned rcon_copy = 0;   // RAM 0x5E: RCON as it was at the reset
    unsigned stkptr_copy = 0; // RAM 0x5F: STKPTR as it was
    unsigned stkptr = 0;      // as it reads it
    unsigned intcon = 0;
    unsigned bsr = 0;
};

// The part's time of the events the bridge tells, in microseconds after the reset.
struct reset_events
{
    std::vector<std::string> lines;
    std::size_t seen = 0;
};

class reset_causes : public testing::TestWithParam<bootloader_build>
{
protected:
    std::string build_bootloader(const temp_dir& dir)
    {
        const bootloader_build& b = GetParam();
        const std::string file = dir.file("bootloader-wdtps1.hex");
        std::vector<std::string> argv = {"python3", source_dir + "/firmware/build-bootloader", "--part",
                                         b.processor.substr(1), "--osc", b.oscillator, "--baud", std::to_string(b.baud),
                                         "--config", "WDTPS=1", "-o", file};
        if (b.crystal_hz > 0)
            argv.insert(argv.end(), {"--crystal", std::to_string(b.crystal_hz / 1e6)});
        argv.insert(argv.end(), {"--clock", std::to_string(b.clock_hz / 1e6)});
        const process_result built = run_process(PYTHON, argv);
        if (built.exit_code != 0)
            throw std::runtime_error("build-bootloader: " + built.err);
        return file;
    }

    // The reset probe, or another program of tests/gpsim/firmware, built for the part the test runs.
    std::string build_probe(const temp_dir& dir, const std::string& source = "reset_probe.asm")
    {
        const bootloader_build& b = GetParam();
        return build_application(dir, "tests/gpsim/firmware/" + source, b.processor.substr(1), b.oscillator,
                                 std::lround(b.clock_hz), std::lround(b.crystal_hz), b.baud);
    }

    // The part with the bootloader, an old application and the probe over it.
    static memory holding_the_probe(const temp_dir& dir, const bootloader_build& build, const std::string& probe,
                                    unsigned seed)
    {
        memory content = old_part(dir, build, seed);
        for (const auto& [address, value] : read_hex(probe))
            if (address < content.program.size())
                content.program[address] = value;
        return content;
    }

    // Opening the line powers the part up, as an adapter that powers the board does; the resets
    // after that are the test's, and the bridge's events reach m_events.
    gpsim_target_options probe_board()
    {
        gpsim_target_options options = board_options();
        options.reset_on_open = false;
        options.on_event = [this](const std::string& line) { m_events.lines.push_back(line); };
        options.stats_file = m_stats;
        return options;
    }

    // Pumps the bridge's events until a line starting with `what` comes after those taken so far;
    // its number after the word (microseconds), or -1 after the limit.
    double wait_for_event(simulated_part& part, const std::string& what, std::chrono::seconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (m_events.seen < m_events.lines.size()) {
                const std::string& line = m_events.lines[m_events.seen++];
                if (line.rfind(what + " ", 0) == 0) {
                    std::istringstream words(line.substr(what.size() + 1));
                    std::string first;
                    double number = -1;
                    words >> first;
                    if (!(std::istringstream(first) >> number))
                        words >> number; // "reset CAUSE US"
                    return number;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return -1;
            const auto stopped = part.target().wait_stopped(std::chrono::milliseconds(20));
            if (stopped)
                throw std::runtime_error("gpsim stopped: " + stopped->reason + "\n" + part.output());
        }
    }

    std::string last_reset() const
    {
        for (auto line = m_events.lines.rbegin(); line != m_events.lines.rend(); ++line)
            if (line->rfind("reset ", 0) == 0)
                return line->substr(6, line->find(' ', 6) - 6);
        return "";
    }

    // The probe's next report after the `count` it made before.
    static probe_report next_report(line_monitor& monitor, std::size_t& count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const std::string heard = monitor.from_part();
            std::vector<std::size_t> starts;
            for (std::size_t at = heard.find("R "); at != std::string::npos; at = heard.find("R ", at + 1))
                if (heard.find("\r\n", at) != std::string::npos)
                    starts.push_back(at);
            if (starts.size() > count) {
                probe_report r;
                const std::string line = heard.substr(starts[count], heard.find("\r\n", starts[count]) - starts[count]);
                ++count;
                if (std::sscanf(line.c_str(), "R %x %x %x %x %x %x", &r.rcon, &r.rcon_copy, &r.stkptr_copy, &r.stkptr,
                                &r.intcon, &r.bsr) != 6)
                    throw std::runtime_error("a report the probe never makes: " + printable(line));
                return r;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                throw std::runtime_error("no report from the probe; the part said " + printable(heard));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Waits until the part has said `text` `times` times in all; false after the limit.
    static bool wait_for_said(line_monitor& monitor, const std::string& text, std::size_t times,
                              std::chrono::seconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (count_of(monitor.from_part(), text) < times) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    reset_events m_events;
    temp_dir m_stats_dir;
    std::string m_stats = m_stats_dir.file("stats.txt"); // each byte the part sent, with its time
};

TEST_P(reset_causes, each_cause_takes_its_path_and_the_application_reads_it)
{
    const bootloader_build& build = GetParam();
    temp_dir dir;
    bootloader_build with_watchdog = build;
    with_watchdog.file = build_bootloader(dir);
    const std::string probe = build_probe(dir);
    const std::string image = convert(probe);
    simulated_part part(dir, with_watchdog, holding_the_probe(dir, with_watchdog, probe, 31), probe_board());
    line_monitor monitor(part.link());
    std::size_t reports = 0;

    // Power-up, nobody on the line: one "C", then the application within 100 ms.
    ASSERT_GE(wait_for_event(part, "reset", std::chrono::seconds(30)), 0);
    EXPECT_EQ(last_reset(), "power_up");
    const double first_c = wait_for_event(part, "first_byte", std::chrono::seconds(30));
    EXPECT_GE(first_c, 0);
    EXPECT_LT(first_c, 1000) << "the first C comes within a millisecond of the power-up";
    const double started = wait_for_event(part, "application", std::chrono::seconds(30));
    EXPECT_GT(started, 30000);
    EXPECT_LE(started, 100000) << "the application runs within 100 ms of a power-up";
    probe_report r = next_report(monitor, reports);
    EXPECT_EQ(r.rcon_copy & 0x1F, 0x1Cu) << "a power-up: RI, TO, PD set, POR and BOR clear";
    EXPECT_EQ(r.stkptr_copy, 0u);
    EXPECT_EQ(r.rcon & 0x1F, 0x1Fu) << "RI, POR and BOR set again, TO and PD by CLRWDT";
    EXPECT_EQ(r.stkptr, 0u);

    // An external reset with nobody answering: the whole window, then the application.
    part.target().reset(reset_kind::external);
    const double external_at = wait_for_event(part, "reset", std::chrono::seconds(30));
    ASSERT_GE(external_at, 0);
    EXPECT_EQ(last_reset(), "external");
    const double window = wait_for_event(part, "application", std::chrono::seconds(60));
    EXPECT_GT(window, 4.9e6);
    EXPECT_LT(window, 5.5e6);
    r = next_report(monitor, reports);
    EXPECT_EQ(r.rcon_copy & 0x1F, 0x1Fu) << "an external reset leaves RCON as it was";
    EXPECT_EQ(r.rcon_copy & 0x80, 0u) << "IPEN, which the probe set: every reset clears it";

    // Each entry into the bootloader, with tarlow waiting on the line: it uploads the probe again,
    // which then reports the reset that started the bootloader.
    struct entry
    {
        const char* name;
        std::function<void()> make;
        unsigned rcon_copy;
    };
    const std::vector<entry> entries = {
        {"power_up", [&] { part.target().reset(reset_kind::power_up); }, 0x1C},
        {"brown_out", [&] { part.target().reset(reset_kind::brown_out); }, 0x1E},
        {"external", [&] { part.target().reset(reset_kind::external); }, 0x1F},
        {"instruction", [&] { monitor.send_to_part("b"); }, 0x0F},
    };
    for (const entry& e : entries) {
        SCOPED_TRACE(e.name);
        auto upload = std::async(std::launch::async, [&] { return run_tarlow(image, monitor.host_side(), build.baud); });
        ASSERT_TRUE(monitor.wait_for_host(std::chrono::milliseconds(10000)));
        e.make();
        ASSERT_GE(wait_for_event(part, "reset", std::chrono::seconds(30)), 0);
        EXPECT_EQ(last_reset(), e.name);
        const double answered = wait_for_event(part, "first_byte", std::chrono::seconds(30));
        EXPECT_GE(answered, 0);
        EXPECT_LT(answered, 1000) << "the bootloader's first C";
        const process_result uploaded = upload.get();
        EXPECT_EQ(uploaded.exit_code, 0) << uploaded.out << uploaded.err << part.output();
        r = next_report(monitor, reports);
        EXPECT_EQ(r.rcon_copy & 0x1F, e.rcon_copy);
        EXPECT_EQ(r.rcon_copy & 0x80, 0u) << "IPEN";
        EXPECT_EQ(r.rcon & 0x80, 0u) << "IPEN";
        EXPECT_EQ(r.intcon & 0xFE, 0u);
        EXPECT_EQ(r.bsr, 0u);
        EXPECT_EQ(r.stkptr_copy, 0u);
        EXPECT_EQ(r.rcon & 0x1F, 0x1Fu);
    }

    // The watchdog and the stack: the application at once, and what it finds of the cause.
    struct at_once
    {
        const char* command;
        const char* name;
        unsigned rcon_copy;
        unsigned stkptr_copy;
    };
    for (const at_once& c : {at_once{"w", "watchdog", 0x17, 0x00}, at_once{"o", "stack_overflow", 0x1F, 0x80},
                             at_once{"u", "stack_underflow", 0x1F, 0x40}}) {
        SCOPED_TRACE(c.name);
        monitor.send_to_part(c.command);
        ASSERT_GE(wait_for_event(part, "reset", std::chrono::seconds(60)), 0);
        EXPECT_EQ(last_reset(), c.name);
        const double run = wait_for_event(part, "application", std::chrono::seconds(30));
        EXPECT_GE(run, 0);
        EXPECT_LT(run, 2000) << "the application within 2 ms";
        r = next_report(monitor, reports);
        EXPECT_EQ(r.rcon_copy & 0x1F, c.rcon_copy);
        EXPECT_EQ(r.rcon_copy & 0x80, 0u) << "IPEN";
        EXPECT_EQ(r.stkptr_copy, c.stkptr_copy);
        EXPECT_EQ(r.rcon & 0x1F, 0x1Fu) << "TO set again by CLRWDT";
        EXPECT_EQ(r.stkptr, 0u) << "STKFUL and STKUNF cleared";
        EXPECT_EQ(r.intcon & 0xFE, 0u) << "the probe turned interrupts on before the reset";
        EXPECT_EQ(r.bsr, 0u) << "the probe selected bank 15 before the reset";
    }
    part.stop_and_dump();
    EXPECT_EQ(part.report().count("clock_mismatch"), 0) << part.report_line();

    // The "C"s of that window: one at once, for an uploader that waits already, and the next a
    // power-up window later (62.5 ms, or 31.25 ms where the PLL on the internal oscillator gives
    // it two periods), not a second, for the host whose opening of the line made the reset and
    // that set its rate too late for the first; then one a second.
    std::vector<double> asked;
    std::ifstream stats(m_stats);
    for (std::string line; std::getline(stats, line);) {
        double start = 0;
        unsigned byte = 0;
        if (std::sscanf(line.c_str(), "%lf 0x%x", &start, &byte) == 2 && byte == 'C' && start >= external_at &&
            start < external_at + 2.5e6)
            asked.push_back(start - external_at);
    }
    ASSERT_GE(asked.size(), 3u);
    EXPECT_LT(asked[0], 1000) << "the first C at once";
    EXPECT_GT(asked[1], 25000);
    EXPECT_LT(asked[1], 70000) << "the next C a power-up window after the reset";
    EXPECT_NEAR(asked.back() - asked[asked.size() - 2], 1e6, 2e4) << "then one a second";
}

INSTANTIATE_TEST_SUITE_P(families, reset_causes, testing::ValuesIn(family_representatives()),
                         [](const testing::TestParamInfo<bootloader_build>& info) { return info.param.name(); });

// An uploader puts its port back the way it found it as it ends (tarlow does, and a fresh
// pseudo-terminal is at 38400 Bd) before it closes it. Once the upload has ended, the virtual
// board no longer times its end of the wire by the host's rate: what the program says, and what
// reaches it, still cross at the bootloader's rate. Here the host stays on the line at its
// restored rate, so that the moment lasts: the probe still hears its 'b' and reports again.
class host_rate_after_the_upload : public reset_causes
{
};

TEST_P(host_rate_after_the_upload, leaves_the_line_at_the_bootloaders_rate)
{
    const bootloader_build& build = GetParam();
    temp_dir dir;
    const std::string probe = build_probe(dir);
    gpsim_target_options options = probe_board();
    options.follow_host_rate = true;
    simulated_part part(dir, build, holding_the_probe(dir, build, probe, 7), options);
    line_monitor monitor(part.link());
    monitor.set_rate(B115200);
    std::size_t reports = 0;
    next_report(monitor, reports);

    // The probe asked into the bootloader, and uploaded again by a tarlow already waiting.
    auto upload = std::async(std::launch::async, [&] { return run_tarlow(convert(probe), monitor.host_side(), build.baud); });
    ASSERT_TRUE(monitor.wait_for_host(std::chrono::milliseconds(10000)));
    monitor.send_to_part("b");
    const process_result uploaded = upload.get();
    ASSERT_EQ(uploaded.exit_code, 0) << uploaded.out << uploaded.err << part.output();
    next_report(monitor, reports);

    // Heard at 38400 Bd, the 'b' would reach the part as another byte, and no report would come.
    monitor.set_rate(B38400);
    monitor.send_to_part("b");
    const probe_report r = next_report(monitor, reports);
    EXPECT_EQ(r.rcon_copy & 0x1F, 0x0Fu) << "the RESET instruction";
    part.stop_and_dump();
}

INSTANTIATE_TEST_SUITE_P(one_part, host_rate_after_the_upload,
                         testing::Values(ready_made("bootloader-18f4620-xtal10-pll-40mhz-115200.hex")),
                         [](const testing::TestParamInfo<bootloader_build>& info) { return info.param.name(); });

// An application that executes RESET inside its interrupt routines, as one takes a "go to the
// bootloader" command from an interrupt-driven receiver (tests/gpsim/firmware/interrupt_reset.asm:
// Timer0 at high priority, the receiver at low priority; it greets once its first high-priority
// interrupt came and echoes from its low-priority routine). The reset ends the routine on the
// part: the application the bootloader uploads next, and the one it starts after its window,
// get both priorities of interrupt again.
class reset_in_an_interrupt : public reset_causes
{
};

TEST_P(reset_in_an_interrupt, leaves_the_next_application_its_interrupts)
{
    const bootloader_build& build = GetParam();
    temp_dir dir;
    const std::string application = build_probe(dir, "interrupt_reset.asm");
    simulated_part part(dir, build, holding_the_probe(dir, build, application, 11), probe_board());
    line_monitor monitor(part.link());
    const std::string greeting = "I\r\n";

    ASSERT_GE(wait_for_event(part, "reset", std::chrono::seconds(30)), 0);
    EXPECT_EQ(last_reset(), "power_up");
    ASSERT_TRUE(wait_for_said(monitor, greeting, 1, std::chrono::seconds(30))) << printable(monitor.from_part());
    monitor.send_to_part("x");
    ASSERT_TRUE(wait_for_said(monitor, "x", 1, std::chrono::seconds(10))) << printable(monitor.from_part());

    // RESET in the low-priority routine, with tarlow waiting: the application uploaded again.
    auto upload = std::async(std::launch::async,
                             [&] { return run_tarlow(convert(application), monitor.host_side(), build.baud); });
    ASSERT_TRUE(monitor.wait_for_host(std::chrono::milliseconds(10000)));
    monitor.send_to_part("b");
    const process_result uploaded = upload.get();
    ASSERT_EQ(uploaded.exit_code, 0) << uploaded.out << uploaded.err << part.output();
    ASSERT_GE(wait_for_event(part, "reset", std::chrono::seconds(30)), 0);
    EXPECT_EQ(last_reset(), "instruction");
    EXPECT_TRUE(wait_for_said(monitor, greeting, 2, std::chrono::seconds(30)))
        << "no high-priority interrupt after the upload: " << printable(monitor.from_part());
    monitor.send_to_part("y");
    EXPECT_TRUE(wait_for_said(monitor, "y", 1, std::chrono::seconds(10)))
        << "no low-priority interrupt after the upload: " << printable(monitor.from_part());

    // RESET in the high-priority routine, nobody uploading: the application after the window.
    monitor.send_to_part("h");
    ASSERT_GE(wait_for_event(part, "reset", std::chrono::seconds(30)), 0);
    EXPECT_EQ(last_reset(), "instruction");
    EXPECT_TRUE(wait_for_said(monitor, greeting, 3, std::chrono::seconds(60)))
        << "no high-priority interrupt after the window: " << printable(monitor.from_part());
    monitor.send_to_part("z");
    EXPECT_TRUE(wait_for_said(monitor, "z", 1, std::chrono::seconds(10)))
        << "no low-priority interrupt after the window: " << printable(monitor.from_part());
    part.stop_and_dump();
}

INSTANTIATE_TEST_SUITE_P(two_families, reset_in_an_interrupt,
                         testing::Values(ready_made("bootloader-18f4620-xtal10-pll-40mhz-115200.hex"),
                                         ready_made("bootloader-18f26k22-intosc-pll-64mhz-115200.hex")),
                         [](const testing::TestParamInfo<bootloader_build>& info) { return info.param.name(); });

} // namespace
