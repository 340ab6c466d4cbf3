#include "console_observer.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr int progress_width = 79;

// By hand: called for every block, printf would be the largest part of the sender's own work.
char* append_decimal(char* at, std::int64_t value)
{
    if (value < 0)
        *at++ = '-';
    char digits[20];
    int count = 0;
    do {
        const auto digit = value % 10;
        digits[count++] = static_cast<char>('0' + (digit < 0 ? -digit : digit));
        value /= 10;
    } while (value != 0);
    while (count != 0)
        *at++ = digits[--count];
    return at;
}

char* append_text(char* at, const char* text)
{
    const std::size_t length = std::strlen(text);
    std::memcpy(at, text, length);
    return at + length;
}

} // namespace

void console_observer::progress(std::int32_t done, std::int32_t total)
{
    // Composed right-aligned in the whole field, so that an unbuffered console gets one write.
    char text[progress_width];
    char* end = append_text(text, "\rUploading: ");
    if (total != 0) {
        // In 64 bits, so that done * 100 cannot overflow for large files.
        end = append_decimal(end, std::int64_t{done} * 100 / total);
        end = append_text(end, "%");
    }
    else {
        end = append_decimal(end, done);
        end = append_text(end, " bytes");
    }
    const auto length = static_cast<std::size_t>(end - text);
    char line[progress_width];
    std::memset(line, ' ', progress_width - length);
    std::memcpy(line + progress_width - length, text, length);
    m_out.write(line, progress_width);
}

void console_observer::message(const char* format, ...)
{
    // The line end and at most 1023 characters of text, written together.
    char text[1 + 1024] = "\n";
    va_list args;
    va_start(args, format);
    std::vsnprintf(text + 1, sizeof text - 1, format, args);
    va_end(args);
    m_out.write(text, static_cast<std::streamsize>(std::strlen(text)));
    m_out.flush();
}
