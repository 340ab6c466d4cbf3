/*
 * Tests the XMODEM sender, its block builder and its CRC without a device. A scripted port hands
 * out one prepared reply per read and logs the calls made on it, while a recording observer keeps
 * the reports in order. A table of cases then compares frames, reports, error text and call order
 * after one whole upload. Expected frames are built here with a separate reference CRC, so a
 * mistake in the tested CRC cannot hide by appearing on both sides.
 */
#include "xmodem.hpp"

#include "cex.hpp"

#include "reference_crc16.hpp"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The yardstick, computed by the reference routine. Expected frames must use this one and not
// crc_of.
std::uint16_t augmented_crc(const std::string& data)
{
    return reference_crc16(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

// The routine under test, given the same kind of input so that the two can be compared directly.
std::uint16_t crc_of(const std::string& data)
{
    return crc16(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

// The frame a receiver must see for the index-th (from 0) 128-byte piece of content.
std::string expected_frame(const std::string& content, std::size_t index)
{
    // substr stops at the end of the content: for 300 bytes, index 2 starts at 256 and yields 44
    // bytes, which the next step fills up with 84 blanks. An index whose start lies beyond the end
    // would throw.
    std::string data = content.substr(index * 128, 128);
    data.resize(128, ' ');
    // Numbers start at 1 and wrap within a byte: index 254 gives 255, index 255 gives 0 with
    // complement 255.
    const auto number = static_cast<unsigned char>((index + 1) & 0xFF);
    // Taken after padding, because the CRC covers the 128 data bytes as sent, blanks included, but
    // not the three header bytes.
    const std::uint16_t crc = augmented_crc(data);
    std::string frame;
    frame += '\x01';
    frame += static_cast<char>(number);
    frame += static_cast<char>(255 - number);
    frame += data;
    frame += static_cast<char>(crc >> 8);
    frame += static_cast<char>(crc & 0xFF);
    return frame;
}

// The length is also the seed, so a given length yields the same bytes wherever it is used.
std::string test_content(std::size_t length)
{
    std::string content(length, '\0');
    std::mt19937 random(static_cast<unsigned>(length));
    for (char& c : content)
        c = static_cast<char>(random());
    return content;
}

// One scripted outcome of a read. The byte has a meaning only when the result is read_ok.
struct reply
{
    read_result result;
    std::uint8_t byte;
};

constexpr reply ok(std::uint8_t byte)
{
    return {read_ok, byte};
}
constexpr reply ack_reply = ok(0x06);
constexpr reply nak_reply = ok(0x15);
constexpr reply c_reply = ok('C');
constexpr reply timeout_reply{read_timeout, 0};
constexpr reply error_reply{read_error, 0};

// Replays a receiver: each read takes the next scripted reply; writes and purges are logged.
class scripted_port final : public comm_port
{
public:
    explicit scripted_port(std::vector<reply> script) : m_script(std::move(script)) {}

    void open(const char*, int, std::uint32_t, std::uint32_t) override { m_log += "open "; }
    void close() override { m_log += "close "; }

    void write(const std::uint8_t* buffer, std::uint32_t length) override
    {
        // The bytes are copied, since the caller's buffer need not outlive the call.
        m_frames.emplace_back(reinterpret_cast<const char*>(buffer), length);
        m_log += "write ";
    }

    read_result read(std::uint8_t& byte) override
    {
        m_log += "read ";
        // A sender that reads more often than planned fails here instead of looping. The exception
        // is not a cex, so the handler in the table test does not take it for an upload error.
        if (m_next == m_script.size())
            throw std::runtime_error("the receiver's script ran out");
        byte = m_script[m_next].byte;
        return m_script[m_next++].result;
    }

    void purge_input() override { m_log += "purge "; }

    const std::vector<std::string>& frames() const { return m_frames; }
    const std::string& log() const { return m_log; }
    bool script_used_up() const { return m_next == m_script.size(); }

private:
    std::vector<reply> m_script;
    std::size_t m_next = 0;
    std::vector<std::string> m_frames;
    std::string m_log;
};

// Progress and messages go into one list, so a test also sees how the two kinds follow one
// another.
class recording_observer final : public upload_observer
{
public:
    void progress(std::int32_t done, std::int32_t total) override
    {
        calls.push_back("progress " + std::to_string(done) + "/" + std::to_string(total));
    }

    void message(const char* format, ...) override
    {
        char text[1024];
        va_list args;
        va_start(args, format);
        // The text is formatted at once because the arguments may be gone after the call. Longer
        // texts are cut to 1023 characters.
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        calls.push_back(text);
    }

    std::vector<std::string> calls;
};

const std::string waiting = "Waiting for handshake (C) from receiver...";
const std::string not_whole_blocks = "Warning: Input file length is not a multiple of 128.";
const std::string nak_warning = "Warning: Negative reply (NAK) from receiver.";
const std::string timeout_warning = "Warning: Timeout while waiting for response from receiver.";
const std::string comm_warning = "Warning: Comm error while waiting for response from receiver.";
const std::string sending_eot = "Sending end of transmission character (EOT) to receiver.";
const std::string eot_warning = "Warning: Timeout or negative reply received for EOT.";
const std::string success = "Upload was successful.";
const std::string too_many_errors = "Error: Too many errors aborting.";

std::string unexpected(const char* shown)
{
    return std::string("Warning: Unexpected reply from receiver: 0x") + shown;
}

// Must match the form recording_observer writes. The total is the padded length, such as 384 for a
// 300-byte file.
std::string progress(int done, int total)
{
    return "progress " + std::to_string(done) + "/" + std::to_string(total);
}

using lines = std::vector<std::string>;

lines operator+(lines a, const lines& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The part may hold several lines, which are repeated as a group: a progress line and its warning,
// four times over, make eight lines.
lines repeat(const lines& part, int times)
{
    lines all;
    for (int i = 0; i < times; ++i)
        all = all + part;
    return all;
}

std::vector<reply> operator+(std::vector<reply> a, const std::vector<reply>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One upload: the content length, the receiver's replies in reading order, and what must come of
// them. An empty error means that the upload has to succeed.
struct sender_case
{
    const char* name;
    std::size_t length;
    std::vector<reply> receiver;
    // Which frame each write carried: the block's index in the file from 1, or 0 for EOT.
    std::vector<int> sent;
    lines observed;
    std::string error;
};

void PrintTo(const sender_case& c, std::ostream* os)
{
    *os << c.name;
}

class sender_cases : public testing::TestWithParam<sender_case>
{
};

TEST_P(sender_cases, sends_the_expected_frames_and_reports_each_step)
{
    const sender_case& c = GetParam();
    const std::string content = test_content(c.length);
    std::istringstream input(content);
    scripted_port port(c.receiver);
    recording_observer observer;

    std::string error;
    try {
        // The length is passed beside the stream; here the two agree, as content was made with
        // c.length bytes.
        xmodem_upload(port, input, static_cast<std::int32_t>(c.length), observer);
    }
    catch (const cex& e) {
        error = e.message();
    }

    EXPECT_EQ(error, c.error);
    EXPECT_EQ(observer.calls, c.observed);
    // Catches a sender that reads too seldom; one that reads too often has already thrown in
    // read(). Together they fix the exact number of reads.
    EXPECT_TRUE(port.script_used_up());

    // Has to stop the test on a mismatch, because the loop indexes both lists by the same counter.
    ASSERT_EQ(port.frames().size(), c.sent.size());
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
        // EOT goes out as a single byte without number or CRC. Block indexes in the table start at
        // 1 and those of expected_frame at 0, hence the subtraction.
        const std::string expected = c.sent[i] == 0 ? std::string("\x04") : expected_frame(content, c.sent[i] - 1);
        EXPECT_EQ(port.frames()[i], expected) << "write " << i;
    }

    // Every handshake try is a bare read; every frame goes out on a purged input and awaits one reply.
    std::string log;
    // Counts the handshake reads up to and including the first "C". A later "C" is a reply to a
    // block and belongs to the frames. For ack_everything this gives one bare read and then four
    // groups of purge, write and read.
    for (const auto& r : c.receiver) {
        log += "read ";
        if (r.result == read_ok && r.byte == 'C')
            break;
    }
    for (std::size_t i = 0; i < c.sent.size(); ++i)
        log += "purge write read ";
    EXPECT_EQ(port.log(), log);
}

const std::vector<reply> c_first = {c_reply};
const lines three_blocks_acked = {progress(128, 384), progress(256, 384), progress(384, 384)};
const lines eot_accepted = {sending_eot, success};

// The table pins down how failures are counted. In the handshake, ten failed reads in a row give
// up, but a time-out in between starts the count anew: 9 failures, a time-out, 9 failures and the
// "C" make 20 waiting lines. In the transfer, refusals of any kind add up over blocks and EOT: 3
// NAKs, 3 time-outs, 1 comm error and 2 refused EOTs make 9 and still succeed, while a tenth
// aborts. An acknowledged block does not reset that sum.
INSTANTIATE_TEST_SUITE_P(
    xmodem_upload, sender_cases,
    testing::Values(
        sender_case{"ack_everything",
                    300,
                    {c_reply, ack_reply, ack_reply, ack_reply, ack_reply},
                    {1, 2, 3, 0},
                    lines{not_whole_blocks, waiting} + three_blocks_acked + eot_accepted,
                    ""},
        sender_case{"whole_blocks_give_no_length_warning",
                    256,
                    {c_reply, ack_reply, ack_reply, ack_reply},
                    {1, 2, 0},
                    lines{waiting, progress(128, 256), progress(256, 256)} + eot_accepted,
                    ""},
        sender_case{"handshake_ignores_time_outs_errors_and_other_bytes",
                    128,
                    {timeout_reply, error_reply, ok(0x15), ok('c'), ok(0x00), c_reply, ack_reply, ack_reply},
                    {1, 0},
                    repeat({waiting}, 6) + lines{progress(128, 128)} + eot_accepted,
                    ""},
        sender_case{"handshake_failures_in_a_row_reset_by_a_time_out",
                    128,
                    std::vector<reply>(9, error_reply) + std::vector<reply>{timeout_reply} +
                        std::vector<reply>(9, error_reply) + std::vector<reply>{c_reply, ack_reply, ack_reply},
                    {1, 0},
                    repeat({waiting}, 20) + lines{progress(128, 128)} + eot_accepted,
                    ""},
        sender_case{"device_gone_during_handshake",
                    128,
                    std::vector<reply>(10, error_reply),
                    {},
                    repeat({waiting}, 10),
                    "Error: The serial device is gone: reading from it failed 10 times in a row while waiting for "
                    "handshake (C) from receiver."},
        sender_case{"nak_four_times_then_ack",
                    300,
                    c_first + std::vector<reply>(4, nak_reply) + std::vector<reply>(4, ack_reply),
                    {1, 1, 1, 1, 1, 2, 3, 0},
                    lines{not_whole_blocks, waiting} +
                        repeat({progress(128, 384), nak_warning}, 4) + three_blocks_acked + eot_accepted,
                    ""},
        sender_case{"reply_0xff_is_shown_sign_extended_and_the_block_resent",
                    256,
                    {c_reply, ack_reply, ok(0xFF), ack_reply, ack_reply},
                    {1, 2, 2, 0},
                    lines{waiting, progress(128, 256), progress(256, 256), unexpected("ffffffff"), progress(256, 256)} +
                        eot_accepted,
                    ""},
        sender_case{"reply_c_to_a_block_is_unexpected",
                    128,
                    {c_reply, c_reply, ok(0x7F), ack_reply, ack_reply},
                    {1, 1, 1, 0},
                    lines{waiting, progress(128, 128), unexpected("43"), progress(128, 128), unexpected("7f"),
                          progress(128, 128)} +
                        eot_accepted,
                    ""},
        sender_case{"time_out_and_comm_error_resend_the_block",
                    128,
                    {c_reply, timeout_reply, error_reply, ack_reply, ack_reply},
                    {1, 1, 1, 0},
                    lines{waiting, progress(128, 128), timeout_warning, progress(128, 128), comm_warning,
                          progress(128, 128)} +
                        eot_accepted,
                    ""},
        sender_case{"eot_refused_twice",
                    128,
                    {c_reply, ack_reply, nak_reply, timeout_reply, ack_reply},
                    {1, 0, 0, 0},
                    lines{waiting, progress(128, 128), sending_eot, eot_warning, sending_eot, eot_warning} +
                        eot_accepted,
                    ""},
        sender_case{"nine_errors_spread_over_blocks_and_eot_still_succeed",
                    300,
                    c_first + std::vector<reply>{nak_reply, nak_reply, nak_reply, ack_reply} +
                        std::vector<reply>{timeout_reply, timeout_reply, timeout_reply, ack_reply} +
                        std::vector<reply>{error_reply, ack_reply} + std::vector<reply>{ok(0x15), ok(0x00), ack_reply},
                    {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 0, 0, 0},
                    lines{not_whole_blocks, waiting} + repeat({progress(128, 384), nak_warning}, 3) +
                        lines{progress(128, 384)} + repeat({progress(256, 384), timeout_warning}, 3) +
                        lines{progress(256, 384), progress(384, 384), comm_warning, progress(384, 384)} +
                        repeat({sending_eot, eot_warning}, 2) + eot_accepted,
                    ""},
        sender_case{"tenth_error_spread_over_blocks_and_eot_aborts",
                    300,
                    c_first + std::vector<reply>{nak_reply, nak_reply, nak_reply, ack_reply} +
                        std::vector<reply>{timeout_reply, timeout_reply, timeout_reply, ack_reply} +
                        std::vector<reply>{error_reply, ack_reply} +
                        std::vector<reply>{ok(0x15), ok(0x00), timeout_reply},
                    {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 0, 0, 0},
                    lines{not_whole_blocks, waiting} + repeat({progress(128, 384), nak_warning}, 3) +
                        lines{progress(128, 384)} + repeat({progress(256, 384), timeout_warning}, 3) +
                        lines{progress(256, 384), progress(384, 384), comm_warning, progress(384, 384)} +
                        repeat({sending_eot, eot_warning}, 3),
                    too_many_errors},
        sender_case{"receiver_gone_mid_transfer_ends_after_ten_failed_reads",
                    300,
                    c_first + std::vector<reply>{ack_reply} + std::vector<reply>(10, error_reply),
                    {1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
                    lines{not_whole_blocks, waiting, progress(128, 384)} + repeat({progress(256, 384), comm_warning}, 10),
                    too_many_errors}),
    [](const testing::TestParamInfo<sender_case>& info) { return std::string(info.param.name); });

TEST(xmodem_upload, empty_input_is_refused_before_the_port_is_touched)
{
    std::istringstream input("");
    // With an empty script even one read would throw, and the empty log below also rules out a
    // purge or a write.
    scripted_port port({});
    recording_observer observer;
    try {
        xmodem_upload(port, input, 0, observer);
        // Reached only when no exception came; without it, an upload that accepted empty input
        // could pass this part unnoticed.
        FAIL() << "no error";
    }
    catch (const cex& e) {
        EXPECT_EQ(e.message(), "Error: Input file is empty.");
    }
    EXPECT_EQ(port.log(), "");
    EXPECT_TRUE(observer.calls.empty());
}

TEST(crc16, gives_the_check_value_for_the_nine_digits)
{
    // This is the well-known check value of CRC-16/XMODEM, with polynomial 0x1021 and initial
    // value 0. It ties the routine to the standard independently of the reference code.
    EXPECT_EQ(crc_of("123456789"), 0x31C3);
}

TEST(crc16, agrees_with_the_bitwise_augmented_form)
{
    // The lengths cover no data, the first bytes, both sides of a full block's end and a run
    // longer than one block.
    for (std::size_t length : {0u, 1u, 2u, 127u, 128u, 1000u}) {
        const std::string data = test_content(length);
        EXPECT_EQ(crc_of(data), augmented_crc(data)) << "length " << length;
    }
    EXPECT_EQ(crc_of(std::string(128, ' ')), augmented_crc(std::string(128, ' ')));
    EXPECT_EQ(crc_of(std::string(128, '\xFF')), augmented_crc(std::string(128, '\xFF')));
}

struct built_blocks
{
    std::vector<std::string> frames;
    std::vector<bool> last;
};

// The block number and the stream position carry over from call to call, so the frames form one
// sequence. The count is given by the caller, which lets a test check the last flag of every block
// instead of stopping at it.
built_blocks build_all(const std::string& content, std::size_t count)
{
    std::istringstream input(content);
    std::uint8_t number = 1;
    built_blocks built;
    for (std::size_t i = 0; i < count; ++i) {
        bool last = false;
        const xmodem_block block = make_block(input, number, last);
        built.frames.emplace_back(reinterpret_cast<const char*>(block.data()), block.size());
        built.last.push_back(last);
    }
    return built;
}

TEST(make_block, pads_the_short_last_block_with_blanks)
{
    const std::string content = test_content(300);
    const built_blocks built = build_all(content, 3);
    EXPECT_EQ(built.last, (std::vector<bool>{false, false, true}));
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(built.frames[i], expected_frame(content, i)) << "block " << i;
    // The data starts behind 3 header bytes. Of 300 bytes, 256 fill two blocks, leaving 44 for the
    // third and 84 blanks.
    EXPECT_EQ(built.frames[2].substr(3, 44), content.substr(256));
    EXPECT_EQ(built.frames[2].substr(3 + 44, 84), std::string(84, ' '));
}

TEST(make_block, marks_the_last_whole_block_by_looking_past_it)
{
    const std::string content = test_content(256);
    const built_blocks built = build_all(content, 2);
    // The second block is full, so its size does not show that it is the last. Only the end of the
    // input behind it does; a missed end would call for a third block of nothing but blanks.
    EXPECT_EQ(built.last, (std::vector<bool>{false, true}));
    EXPECT_EQ(built.frames[1], expected_frame(content, 1));
}

TEST(make_block, block_numbers_wrap_from_255_to_0)
{
    // 257 full blocks and one byte make 258 blocks, enough to go past the wrap: index 254 carries
    // 255, index 255 carries 0 and index 257, the last, carries 2.
    const std::string content = test_content(257 * 128 + 1);
    const built_blocks built = build_all(content, 258);
    for (std::size_t i = 0; i < built.frames.size(); ++i) {
        const auto number = static_cast<unsigned char>(built.frames[i][1]);
        EXPECT_EQ(number, (i + 1) % 256) << "block " << i;
        EXPECT_EQ(static_cast<unsigned char>(built.frames[i][2]), 255 - number) << "block " << i;
        EXPECT_EQ(built.last[i], i == 257) << "block " << i;
        EXPECT_EQ(built.frames[i], expected_frame(content, i)) << "block " << i;
    }
}

TEST(make_block, advances_a_given_block_number)
{
    std::istringstream input(std::string(128, 'x'));
    std::uint8_t number = 255;
    bool last = false;
    const xmodem_block block = make_block(input, number, last);
    EXPECT_EQ(block[1], 255);
    EXPECT_EQ(block[2], 0);
    // The frame carries the number as it was passed in, and the variable then holds the one for
    // the next block, here wrapped from 255 to 0.
    EXPECT_EQ(number, 0);
    EXPECT_TRUE(last);
}

} // namespace
