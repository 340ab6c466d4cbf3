#include "rig_fixture.hpp"

#include "background_process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <thread>

#include <sys/stat.h>

namespace {

const std::string pic18sim = PIC18SIM_PATH;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Waits until the program's standard error holds the text.
bool wait_for_err(const background_process& program, const std::string& text, std::size_t after = 0)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string err = program.err();
        if (err.size() > after && err.find(text, after) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// pic18sim running the rig's own firmware in place of a bootloader, steered with signals as a
// script steers it.
class pic18sim_run : public rig_test
{
protected:
    // gpsim started through a script that notes its process id first, to see it gone later.
    std::string recording_gpsim()
    {
        const std::string script = m_dir.file("gpsim-wrapper");
        write_file(script, "#!/bin/sh\necho $$ > '" + m_dir.file("gpsim.pid") + "'\nexec '" GPSIM_PROGRAM_PATH "' \"$@\"\n");
        chmod(script.c_str(), 0755);
        return script;
    }

    pid_t gpsim_pid() const { return std::stoi(read_file(m_dir.file("gpsim.pid"))); }
};

TEST_F(pic18sim_run, as_a_script_runs_it)
{
    background_process program(pic18sim,
                               {"--bootloader", firmware("monitor"), "--part", "18f4620", "--clock", "40", "--baud", "115200", "--link", link(), "--dump-dir", dump_dir(),
                                "--gpsim", recording_gpsim(), "--verbose"},
                               m_dir, "pic18sim");
    const std::string device = program.first_line(20000);
    EXPECT_EQ(device.rfind("/dev/pts/", 0), 0u) << device << program.err();
    {
        host_port port(link());
        EXPECT_EQ(monitor(port).send_all().size(), 256u);
        monitor(port).eeprom_write(1, 0x11);
    }
    program.signal(SIGUSR1);
    ASSERT_TRUE(wait_for_err(program, "pic18sim: dumped into " + dump_dir() + "\n")) << program.err();
    EXPECT_EQ(dump_file("eeprom.bin")[1], 0x11);

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(20000), 1);
    EXPECT_TRUE(contains(program.out(), "Transfer interrupted after 0 blocks")) << program.out();
    EXPECT_TRUE(contains(program.err(), "pic18sim: stopped (request), the module's counts: ")) << program.err();
    EXPECT_TRUE(contains(program.err(), " bytes_to_host=262 ")) << program.err();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link())));
    EXPECT_EQ(kill(gpsim_pid(), 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(pic18sim_run, sigusr2_starts_the_part_without_a_host)
{
    background_process program(pic18sim, {"--bootloader", firmware("glitch"), "--part", "18f4620", "--clock", "40", "--baud", "115200", "--link", link(), "-v"}, m_dir, "pic18sim");
    ASSERT_NE(program.first_line(20000), "");
    program.signal(SIGUSR2);
    ASSERT_TRUE(wait_for_err(program, "pic18sim: the part runs without a host\n")) << program.err();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(20000), 1);
    // Nobody listened to its "OK".
    EXPECT_TRUE(contains(program.err(), " bytes_dropped=2 ")) << program.err();
}

// A running part: SIGUSR2 is the reset button, SIGPWR off and on; each reset keeps it running and
// is told. With --on-open reset the part runs from the start, before any host.
TEST_F(pic18sim_run, sigusr2_presses_reset_and_sigpwr_switches_off_and_on)
{
    background_process program(pic18sim, {"--bootloader", firmware("glitch"), "--part", "18f4620", "--clock", "40", "--baud", "115200", "--link", link(), "--on-open", "reset",
                                          "-v"},
                               m_dir, "pic18sim");
    ASSERT_NE(program.first_line(20000), "");
    ASSERT_TRUE(wait_for_err(program, "pic18sim: power-up at 0.0 ms\n")) << program.err();
    program.signal(SIGUSR2);
    ASSERT_TRUE(wait_for_err(program, "pic18sim: external reset (MCLR) at ")) << program.err();
    program.signal(SIGPWR);
    const std::string after_reset = "external reset (MCLR) at ";
    ASSERT_TRUE(wait_for_err(program, "\npic18sim: power-up at ", program.err().find(after_reset))) << program.err();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(20000), 1);
    EXPECT_TRUE(contains(program.err(), " resets=2 ")) << program.err();
    // Its "OK" after each of the three starts, nobody listening.
    const std::size_t dropped = program.err().find(" bytes_dropped=");
    ASSERT_NE(dropped, std::string::npos) << program.err();
    EXPECT_GE(std::stoi(program.err().substr(dropped + 15)), 6) << program.err();
}

TEST_F(pic18sim_run, stops_by_itself_at_the_time_limit_even_without_a_host)
{
    background_process program(pic18sim,
                               {"--bootloader", firmware("glitch"), "--part", "18f4620", "--clock", "40", "--baud", "115200", "--link", link(), "--time-limit", "1", "--gpsim",
                                recording_gpsim()},
                               m_dir, "pic18sim");
    EXPECT_EQ(program.wait(30000), 1);
    EXPECT_TRUE(contains(program.out(), "Transfer incomplete: the time limit of 1 s was reached after 0 blocks"))
        << program.out();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link())));
    EXPECT_EQ(kill(gpsim_pid(), 0), -1);
}

} // namespace
