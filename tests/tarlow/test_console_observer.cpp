/*
 * Checks the exact characters and flushes that the console observer sends to a stream. A string
 * buffer that counts flushes stands in for the console, so the tests can compare the text written
 * and also tell whether it was pushed out at once.
 */
#include "console_observer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace {

// Counts the flushes that reach the buffer, so a missing or extra flush shows.
class flush_counting_buffer final : public std::stringbuf
{
public:
    int flushes = 0;

protected:
    // A flush of the stream ends up here, while plain output to a string buffer does not.
    int sync() override
    {
        ++flushes;
        return std::stringbuf::sync();
    }
};

struct progress_case
{
    std::int32_t done;
    std::int32_t total;
    const char* text;
};

void PrintTo(const progress_case& c, std::ostream* os)
{
    *os << c.done << "/" << c.total;
}

class progress_cases : public testing::TestWithParam<progress_case>
{
};

TEST_P(progress_cases, right_aligns_the_text_in_79_columns_without_flushing)
{
    const progress_case& c = GetParam();
    flush_counting_buffer buffer;
    std::ostream out(&buffer);
    console_observer(out).progress(c.done, c.total);

    const std::string text = std::string("\r") + c.text;
    // The carriage return counts as one of the 79 characters: "\rUploading: 33%" has 15, so 64
    // blanks come before it.
    EXPECT_EQ(buffer.str(), std::string(79 - text.size(), ' ') + text);
    EXPECT_EQ(buffer.flushes, 0);
}

INSTANTIATE_TEST_SUITE_P(
    console_observer, progress_cases,
    testing::Values(progress_case{128, 384, "Uploading: 33%"}, progress_case{256, 384, "Uploading: 66%"},
                    progress_case{384, 384, "Uploading: 100%"}, progress_case{0, 128, "Uploading: 0%"},
                    progress_case{512, 0, "Uploading: 512 bytes"},
                    progress_case{-2'147'483'647 - 1, 0, "Uploading: -2147483648 bytes"},
                    // done * 100 is past 32 bits here.
                    progress_case{30'000'000, 40'000'000, "Uploading: 75%"},
                    progress_case{2'147'483'520, 2'147'483'520, "Uploading: 100%"}),
    [](const testing::TestParamInfo<progress_case>& info) {
        // Test names may not hold a minus sign, so the lowest value becomes
        // "minus_2147483648_of_0".
        const std::string done = std::to_string(info.param.done);
        return (done[0] == '-' ? "minus_" + done.substr(1) : done) + "_of_" + std::to_string(info.param.total);
    });

TEST(console_observer, message_starts_a_new_line_and_flushes)
{
    flush_counting_buffer buffer;
    std::ostream out(&buffer);
    console_observer observer(out);
    observer.progress(128, 256);
    observer.message("Warning: Unexpected reply from receiver: 0x%x", 0xffffffffu);
    EXPECT_EQ(buffer.str(), std::string(64, ' ') + "\rUploading: 50%\nWarning: Unexpected reply from receiver: 0xffffffff");
    // The one flush belongs to the message, since progress alone causes none.
    EXPECT_EQ(buffer.flushes, 1);
}

TEST(console_observer, message_is_cut_at_1023_characters)
{
    std::ostringstream out;
    console_observer(out).message("%s", std::string(2000, 'x').c_str());
    // Of the 2000 characters 1023 remain; the leading line end is not counted among them.
    EXPECT_EQ(out.str(), "\n" + std::string(1023, 'x'));
}

} // namespace
