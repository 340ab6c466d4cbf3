#include "rig_fixture.hpp"

#include "background_process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <thread>

#include <sys/stat.h>

namespace {

const std::string runner = GPSIM_RUNNER_PATH;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Waits until the program's standard output holds the text.
bool wait_for_output(const background_process& program, const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (contains(program.out(), text))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(gpsim_runner_program, help_tells_every_option_and_signal)
{
    const process_result result = run_process(runner, {"gpsim_runner", "--help"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    for (const char* word : {"--link", "--hex", "--from-dump", "--processor", "--clock", "--baud", "--paced", "--start-now",
                             "--bit-error-rate", "--burst-rate", "--burst-length", "--error-seed", "--error-direction",
                             "--dump-dir", "--stats", "--time-limit", "--gpsim", "--module", "SIGUSR1", "SIGUSR2", "SIGTERM",
                             "program.bin", "eeprom.bin", "config.bin", "the part waits for the host"})
        EXPECT_TRUE(contains(result.out, word)) << word;
}

struct bad_command_line
{
    const char* name;
    std::vector<std::string> arguments;
    const char* message;
};

void PrintTo(const bad_command_line& line, std::ostream* out)
{
    *out << line.name;
}

class gpsim_runner_refuses : public testing::TestWithParam<bad_command_line>
{
};

TEST_P(gpsim_runner_refuses, a_bad_command_line)
{
    std::vector<std::string> argv = {"gpsim_runner"};
    argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    const process_result result = run_process(runner, argv);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string("gpsim_runner: ") + GetParam().message + "\n(gpsim_runner --help tells more)\n");
}

INSTANTIATE_TEST_SUITE_P(
    cases, gpsim_runner_refuses,
    testing::Values(bad_command_line{"no_link", {"--hex", "a.hex"}, "--link is required"},
                    bad_command_line{"no_memory", {"--link", "tty"}, "give --hex (once or more) or --from-dump"},
                    bad_command_line{"two_memories", {"--link", "tty", "--hex", "a.hex", "--from-dump", "d"},
                                     "give --hex (once or more) or --from-dump"},
                    bad_command_line{"bad_number", {"--link", "tty", "--hex", "a.hex", "--baud", "fast"},
                                     "--baud wants a number, not fast"},
                    bad_command_line{"bad_clock", {"--link", "tty", "--hex", "a.hex", "--clock", "40MHz"},
                                     "--clock wants a number, not 40MHz"},
                    bad_command_line{"bad_direction", {"--link", "tty", "--hex", "a.hex", "--error-direction", "up"},
                                     "--error-direction is both, to-part or to-host, not up"},
                    bad_command_line{"unknown_option", {"--link", "tty", "--hex", "a.hex", "--colour"},
                                     "unknown option --colour"},
                    bad_command_line{"missing_value", {"--link"}, "option --link needs a value"},
                    bad_command_line{"extra_argument", {"--link", "tty", "--hex", "a.hex", "extra"},
                                     "unexpected argument extra"}),
    [](const testing::TestParamInfo<bad_command_line>& info) { return std::string(info.param.name); });

TEST(gpsim_runner_program, names_the_parts_it_knows_for_one_it_does_not)
{
    const process_result result =
        run_process(runner, {"gpsim_runner", "--link", "tty", "--hex", "a.hex", "--processor", "p18f4685"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(contains(result.err, "gpsim_runner: processor p18f4685 is not supported; the rig knows p18f1220, "))
        << result.err;
    for (const part_info& part : all_parts())
        EXPECT_TRUE(contains(result.err, part.name)) << part.name;
}

class gpsim_runner_run : public rig_test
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

TEST_F(gpsim_runner_run, as_a_script_runs_it)
{
    std::filesystem::create_directories(dump_dir());
    background_process program(runner,
                               {"--link", link(), "--hex", firmware("monitor"), "--dump-dir", dump_dir(), "--gpsim",
                                recording_gpsim()},
                               m_dir, "runner");
    const std::string ready = program.first_line(20000);
    const std::string prefix = "gpsim_runner: " + link() + " -> /dev/pts/";
    const std::string suffix = ", the part waits for the host";
    EXPECT_EQ(ready.rfind(prefix, 0), 0u) << ready;
    EXPECT_TRUE(ready.size() > prefix.size() + suffix.size() &&
                ready.compare(ready.size() - suffix.size(), suffix.size(), suffix) == 0)
        << ready;
    {
        host_port port(link());
        EXPECT_EQ(monitor(port).send_all().size(), 256u);
        monitor(port).eeprom_write(1, 0x11);
    }
    program.signal(SIGUSR1);
    ASSERT_TRUE(wait_for_output(program, "gpsim_runner: dumped into " + dump_dir() + "\n")) << program.out();
    EXPECT_EQ(dump_file("eeprom.bin")[1], 0x11);

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(20000), 0);
    EXPECT_TRUE(contains(program.out(), "gpsim_runner: stopped (request)\nreport ")) << program.out();
    EXPECT_TRUE(contains(program.out(), " bytes_to_host=262 ")) << program.out();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link())));
    EXPECT_EQ(kill(gpsim_pid(), 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(gpsim_runner_run, sigusr2_starts_the_part_without_a_host)
{
    background_process program(runner, {"--link", link(), "--hex", firmware("glitch")}, m_dir, "runner");
    ASSERT_NE(program.first_line(20000), "");
    program.signal(SIGUSR2);
    ASSERT_TRUE(wait_for_output(program, "gpsim_runner: the part runs\n")) << program.out();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(20000), 0);
    // Nobody listened to its "OK".
    EXPECT_TRUE(contains(program.out(), " bytes_dropped=2 ")) << program.out();
}

TEST_F(gpsim_runner_run, stops_by_itself_at_the_time_limit_even_without_a_host)
{
    background_process program(runner,
                               {"--link", link(), "--hex", firmware("glitch"), "--time-limit", "1",
                                "--gpsim", recording_gpsim()},
                               m_dir, "runner");
    EXPECT_EQ(program.wait(30000), 2);
    EXPECT_TRUE(contains(program.out(), "gpsim_runner: stopped (time limit)\n")) << program.out();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link())));
    EXPECT_EQ(kill(gpsim_pid(), 0), -1);
}

} // namespace
