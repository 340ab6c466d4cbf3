#include "console_observer.hpp"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr int progress_width = 79;

} // namespace

void console_observer::progress(std::int32_t done, std::int32_t total)
{
    char text[64];
    int length;
    // In 64 bits, so that done * 100 cannot overflow for large files.
    if (total != 0)
        length = std::snprintf(text, sizeof text, "\rUploading: %" PRId64 "%%", std::int64_t{done} * 100 / total);
    else
        length = std::snprintf(text, sizeof text, "\rUploading: %" PRId32 " bytes", done);

    // Right-aligned in the field, composed whole so that an unbuffered console gets one write.
    char line[progress_width + 1];
    const int padding = length < progress_width ? progress_width - length : 0;
    std::memset(line, ' ', static_cast<std::size_t>(padding));
    std::memcpy(line + padding, text, static_cast<std::size_t>(length));
    m_out.write(line, padding + length);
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
