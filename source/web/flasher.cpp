// The web page's front end to the converter and the uploader: brimmet's reader and builder and
// tarlow's sender, port and messages, called by the page's script (web/page.js), which shows
// what they report. The page lives as long as this module: the image converted last is kept
// here, so that only a file that converted can ever be sent.
#include "bootloader_finder.hpp"
#include "image_summary.hpp"

#include "baud_rate.hpp"
#include "comm_port.hpp"
#include "intel_hex_reader.hpp"
#include "pic18_image_builder.hpp"
#include "throw_error.hpp"
#include "xmodem.hpp"

#include <cstdarg>
#include <cstdio>
#include <sstream>
#include <string>

#include <emscripten.h>

EM_JS(void, page_converted, (const char* summary_json), { Module.page.converted(JSON.parse(UTF8ToString(summary_json))); });
EM_JS(void, page_refused, (const char* message), { Module.page.refused(UTF8ToString(message)); });
EM_JS(void, page_message, (const char* text), { Module.page.message(UTF8ToString(text)); });
EM_JS(void, page_progress, (int percent, int blocks, int total_blocks),
      { Module.page.progress(percent, blocks, total_blocks); });
EM_JS(void, page_failed, (const char* message), { Module.page.failed(UTF8ToString(message)); });
EM_JS(void, page_bootloaders, (const char* files_json), { Module.page.bootloaders(JSON.parse(UTF8ToString(files_json))); });

namespace {

// A HEX file for all 64 KiB the image reaches and the EEPROM is under 200 KB; a much larger
// one is no program for the part, and is not read into the page's memory at all.
constexpr double max_hex_file_size = 4.0 * 1024 * 1024;
constexpr std::uint32_t read_timeout_constant = 0;
constexpr std::uint32_t read_timeout_multiplier = 3000;
constexpr std::int32_t block_bytes = 128;

std::string converted_image;
bool image_ready = false;

// tarlow's console_observer, drawn: the same texts, the percentage worked out the same way.
class page_observer final : public upload_observer
{
public:
    void progress(std::int32_t done, std::int32_t total) override
    {
        const auto percent = total != 0 ? static_cast<int>(std::int64_t{done} * 100 / total) : 0;
        page_progress(percent, done / block_bytes, total / block_bytes);
    }

    void message(const char* format, ...) override PRINTF_FORMAT(2, 3)
    {
        char text[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        page_message(text);
    }
};

void convert(const char* text, std::uint32_t length)
{
    std::istringstream input(std::string(text, length));
    intel_hex_reader reader(input);
    std::ostringstream output;
    pic18_image_builder builder;
    builder.convert(reader, output);
    converted_image = output.str();
    image_ready = true;
}

void upload(const char* device, const char* rate_text, bool pulse_dtr, upload_observer& observer)
{
    if (!image_ready)
        throw_error("Error: No HEX file has been converted.");
    if (converted_image.empty())
        throw_error("Error: Input file is empty.");
    std::istringstream image(converted_image);
    comm_port port;
    port.open(device, baud_rate_from(rate_text), read_timeout_constant, read_timeout_multiplier);
    if (pulse_dtr)
        port.pulse_dtr();
    xmodem_upload(port, image, static_cast<std::int32_t>(converted_image.size()), observer);
}

} // namespace

// Before the file is read: 0 if its size may be a HEX file, else 1 after page.refused.
extern "C" EMSCRIPTEN_KEEPALIVE int check_hex_file_size(double size)
{
    if (size <= max_hex_file_size)
        return 0;
    image_ready = false;
    page_refused("Error: Input file is too large.");
    return 1;
}

// 0 after page.converted with the image's summary, 1 after page.refused with brimmet's message.
extern "C" EMSCRIPTEN_KEEPALIVE int convert_hex(const char* text, std::uint32_t length)
{
    image_ready = false;
    converted_image.clear();
    try {
        convert(text, length);
    }
    catch (const cex& error) {
        // brimmet keeps the records written before the error; the page keeps nothing.
        converted_image.clear();
        page_refused(error.message().c_str());
        return 1;
    }
    page_converted(summary_json(summarise_image(converted_image)).c_str());
    return 0;
}

// Sends the image converted last, as tarlow sends a file: 0 after "Upload was successful.",
// 1 after page.failed with the message that ended it. Called through Asyncify: it returns a
// promise to the page.
extern "C" EMSCRIPTEN_KEEPALIVE int flash(const char* device, const char* rate_text, int pulse_dtr)
{
    page_observer observer;
    try {
        upload(device, rate_text, pulse_dtr != 0, observer);
    }
    catch (const cex& error) {
        page_failed(error.message().c_str());
        return 1;
    }
    return 0;
}

// The ready-made set's INDEX.md and the table of parts, as served beside the page: page.bootloaders
// with the files the finder offers.
extern "C" EMSCRIPTEN_KEEPALIVE void read_bootloader_index(const char* index_md, std::uint32_t index_length,
                                                           const char* parts_txt, std::uint32_t parts_length)
{
    const std::vector<ready_made_file> files =
        read_ready_made(std::string(index_md, index_length), std::string(parts_txt, parts_length));
    page_bootloaders(ready_made_json(files).c_str());
}
