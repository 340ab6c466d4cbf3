/*
 * Runs the real program against a pseudo-terminal and compares its standard output, standard error
 * and exit code with exact texts. The upload tests write an input file, start a receiver thread on
 * the line, run the program to its end and join the thread before looking at what it received. The
 * failure tests need no receiver, because the program is expected to stop before the handshake.
 */
#include "pseudo_terminal.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

const std::string tarlow = TARLOW_PATH;
const std::string usage_lines = "Usage:\ntarlow <file_name> <comm_device> <baud_rate>\n\n";

// The fixed seed gives the same bytes on each run, so a failure can be repeated. The low 8 bits of
// each number are kept, which lets control characters occur and puts the rawness of the line to
// the test.
std::string random_content(std::size_t length)
{
    std::string content(length, '\0');
    std::mt19937 random(42);
    for (char& c : content)
        c = static_cast<char>(random());
    return content;
}

std::string progress(int percent)
{
    const std::string text = "\rUploading: " + std::to_string(percent) + "%";
    // The carriage return is part of the 79 characters: for 100 percent the text has 16, so 63
    // blanks precede it.
    return std::string(79 - text.size(), ' ') + text;
}

// The line end comes first in these texts because a message has to leave the progress line it
// follows. The program's last line end is therefore added separately in the expectations.
const std::string waiting = "\nWaiting for handshake (C) from receiver...";
const std::string not_whole_blocks = "\nWarning: Input file length is not a multiple of 128.";
const std::string closing = "\nSending end of transmission character (EOT) to receiver.\nUpload was successful.";

std::string error_report(const std::string& message)
{
    return "\n" + message + "\n\n";
}

class tarlow_program : public testing::Test
{
protected:
    // Puts the program's name in front of the arguments, as a shell would, and leaves the duration
    // in elapsed for tests that bound it.
    process_result run(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv = {"tarlow"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const auto start = std::chrono::steady_clock::now();
        process_result result = run_process(tarlow, argv);
        elapsed = std::chrono::steady_clock::now() - start;
        return result;
    }

    temp_dir dir;
    // A receiver declared inside a test is destroyed, and so joined, before this member, which its
    // thread uses by reference.
    pseudo_terminal line;
    std::chrono::steady_clock::duration elapsed{};
};

TEST_F(tarlow_program, uploads_a_file_and_reports_each_step)
{
    const std::string content = random_content(300);
    write_file(dir.file("app.ldr"), content);
    xmodem_receiver receiver(line, receiver_end::after_eot);

    const process_result result = run({dir.file("app.ldr"), line.name(), "115200"});
    receiver.finish();

    // 300 bytes need 3 blocks, or 384 bytes with padding. Progress is measured against the padded
    // length: 128, 256 and 384 of 384 give 33, 66 and 100 percent.
    EXPECT_EQ(result.out, not_whole_blocks + waiting + progress(33) + progress(66) + progress(100) + closing + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(receiver.problem(), "");
    // The protocol carries no file length, so the 84 blanks that fill the last block arrive as
    // data.
    EXPECT_EQ(receiver.received(), content + std::string(84, ' '));
}

TEST_F(tarlow_program, a_silent_receiver_is_awaited_past_the_read_time_out)
{
    const std::string content = random_content(128);
    write_file(dir.file("app.ldr"), content);
    // Silent past the first 3-second read, with 1.5 s of margin on both sides of the second.
    xmodem_receiver receiver(line, receiver_end::after_eot, 0, std::chrono::milliseconds(4500));

    const process_result result = run({dir.file("app.ldr"), line.name(), "19200"});
    receiver.finish();

    // The waiting line appears once per try: the first read times out after 3 seconds, the second
    // gets the "C" at about 4.5 seconds.
    EXPECT_EQ(result.out, waiting + waiting + progress(100) + closing + "\n");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(receiver.received(), content);
}

TEST_F(tarlow_program, a_device_gone_during_the_handshake_ends_the_run)
{
    write_file(dir.file("app.ldr"), random_content(256));
    xmodem_receiver receiver(line, receiver_end::gone_in_handshake);

    const process_result result = run({dir.file("app.ldr"), line.name(), "115200"});
    receiver.finish();

    // Ten failed reads in a row end the handshake, and each is preceded by its own waiting line.
    std::string expected_out;
    for (int i = 0; i < 10; ++i)
        expected_out += waiting;
    EXPECT_EQ(result.out, expected_out + "\n");
    EXPECT_EQ(result.err, error_report("Error: The serial device is gone: reading from it failed 10 times in a row "
                                       "while waiting for handshake (C) from receiver."));
    EXPECT_EQ(result.exit_code, 1);
    // Each try comes back at once instead of waiting out its 3-second time-out.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST_F(tarlow_program, a_receiver_gone_mid_transfer_ends_the_run)
{
    // 640 bytes make 5 blocks, so each block is worth 20 percent. The receiver acknowledges two
    // and vanishes after taking the third, which is why 60 percent is shown a second time for the
    // resend.
    write_file(dir.file("app.ldr"), random_content(640));
    xmodem_receiver receiver(line, receiver_end::gone_after_blocks, 2);

    const process_result result = run({dir.file("app.ldr"), line.name(), "115200"});
    receiver.finish();

    // The read of the reply to block 3 fails; the purge before resending it finds the device gone.
    EXPECT_EQ(result.out, waiting + progress(20) + progress(40) + progress(60) +
                              "\nWarning: Comm error while waiting for response from receiver." + progress(60) + "\n");
    // Number 5 is EIO on Linux, the error a terminal gives once its other side is gone.
    EXPECT_EQ(result.err, error_report("Error while purging comm port receive buffer. Error number: 5"));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

struct failure_case
{
    const char* name;
    std::vector<std::string> arguments;
    // May hold the same placeholders as the arguments, since the paths are known only once the
    // fixture exists.
    std::string message;
    // Whether the usage lines must follow the message on standard error.
    bool usage;
};

void PrintTo(const failure_case& c, std::ostream* os)
{
    *os << c.name;
}

// Joins the fixture, for its directory, line and run(), with the parameter interface that TEST_P
// needs.
class tarlow_failures : public tarlow_program, public testing::WithParamInterface<failure_case>
{
protected:
    // Placeholders in a case: {file} a 300-byte file, {empty} an empty one, {missing} no file,
    // {bad_named} no file with the usage words in its name, {huge} a sparse file one byte too
    // long for the 32-bit byte counts, {folder} a directory, {port} the pseudo-terminal,
    // {no_port} no device.
    std::string fill_in(std::string text)
    {
        const std::pair<std::string, std::string> names[] = {
            {"{file}", dir.file("app.ldr")},         {"{empty}", dir.file("empty.ldr")},
            {"{missing}", dir.file("missing.ldr")}, {"{bad_named}", dir.file("Bad command.ldr")},
            {"{huge}", dir.file("huge.ldr")},         {"{folder}", dir.file("folder.ldr")},
            {"{port}", line.name()},                {"{no_port}", "/dev/no-such-serial-port"},
        };
        // Replaces repeated placeholders too. A value must not contain its own placeholder, or the
        // inner search would never end. Text with none, such as "%s%n%d.ldr", passes through
        // unchanged.
        for (const auto& [placeholder, value] : names)
            for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;)
                text.replace(at, placeholder.size(), value);
        return text;
    }
};

TEST_P(tarlow_failures, reports_the_error_with_an_end_line_on_standard_output)
{
    const failure_case& c = GetParam();
    write_file(dir.file("app.ldr"), random_content(300));
    write_file(dir.file("empty.ldr"), "");
    write_file(dir.file("huge.ldr"), "");
    // 2147483520 is the largest multiple of 128 that fits in a signed 32-bit count. One byte more
    // would be padded to 2147483648, which does not fit. Resizing leaves a hole, so little disk
    // space is used.
    std::filesystem::resize_file(dir.file("huge.ldr"), 2'147'483'521);
    std::filesystem::create_directory(dir.file("folder.ldr"));
    std::vector<std::string> arguments;
    for (const auto& a : c.arguments)
        arguments.push_back(fill_in(a));

    const process_result result = run(arguments);

    EXPECT_EQ(result.err, error_report(fill_in(c.message)) + (c.usage ? usage_lines : ""));
    // A lone line end shows that the run failed before the first waiting line was printed.
    EXPECT_EQ(result.out, "\n");
    EXPECT_EQ(result.exit_code, 1);
}

// Some cases also fix the order of the checks: with both an empty file and a missing port, the
// file is reported. A name made of format directives must come back literally, and a name holding
// the usage words brings up the usage lines although the argument count is right.
INSTANTIATE_TEST_SUITE_P(
    tarlow_program, tarlow_failures,
    testing::Values(
        failure_case{"no_arguments", {}, "Error: Bad command line arguments", true},
        failure_case{"two_arguments", {"{file}", "{port}"}, "Error: Bad command line arguments", true},
        failure_case{"four_arguments", {"{file}", "{port}", "9600", "x"}, "Error: Bad command line arguments", true},
        failure_case{"missing_file", {"{missing}", "{port}", "9600"}, "Error: Cannot open input file {missing}", false},
        failure_case{"file_name_with_the_usage_words",
                     {"{bad_named}", "{port}", "9600"},
                     "Error: Cannot open input file {bad_named}",
                     true},
        failure_case{"file_name_is_not_a_format", {"%s%n%d.ldr", "{port}", "9600"}, "Error: Cannot open input file %s%n%d.ldr", false},
        failure_case{"empty_file", {"{empty}", "{port}", "9600"}, "Error: Input file is empty.", false},
        failure_case{"empty_file_wins_over_missing_port", {"{empty}", "{no_port}", "9600"}, "Error: Input file is empty.", false},
        failure_case{"missing_file_wins_over_missing_port",
                     {"{missing}", "{no_port}", "9600"},
                     "Error: Cannot open input file {missing}",
                     false},
        failure_case{"directory_as_file", {"{folder}", "{port}", "9600"}, "Error: Cannot open input file {folder}", false},
        failure_case{"file_too_large_for_32_bit_counts", {"{huge}", "{port}", "9600"}, "Error: Input file is too large.", false},
        failure_case{"missing_port", {"{file}", "{no_port}", "9600"}, "Error: Cannot open com port: {no_port}", false},
        failure_case{"baud_rate_without_a_number", {"{file}", "{port}", "fast"}, "Error: Unable to configure serial port.", false},
        failure_case{"baud_rate_zero", {"{file}", "{port}", "0"}, "Error: Unable to configure serial port.", false}),
    [](const testing::TestParamInfo<failure_case>& info) { return std::string(info.param.name); });

} // namespace
