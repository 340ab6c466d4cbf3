// The sender against a receiver whose every answer comes from the fuzz input (ACK, NAK, any other
// byte, time-outs, read errors, in any order). It must return or throw a cex, never count past
// ten errors, and every frame it sends must be the right one: the block the receiver expects
// next (or the one it refused, again), its number and complement, the file's bytes padded with
// blanks, and their CRC.
#include "xmodem.hpp"

#include "cex.hpp"
#include "reference_crc16.hpp"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

constexpr std::uint8_t ack = 0x06;
constexpr std::uint8_t script_timeout = 0xFE;
constexpr std::uint8_t script_error = 0xFF;

class scripted_receiver final : public comm_port
{
public:
    scripted_receiver(const std::string& file, const std::uint8_t* script, std::size_t script_size)
        : m_file(file), m_script(script), m_script_size(script_size)
    {
    }

    void open(const char*, int, std::uint32_t, std::uint32_t) override {}
    void close() override {}

    void purge_input() override { m_purged = true; }

    void write(const std::uint8_t* buffer, std::uint32_t length) override
    {
        check(m_purged);
        m_purged = false;
        check(!m_finished);
        const std::size_t blocks = (m_file.size() + 127) / 128;
        if (length == 1) {
            check(buffer[0] == 0x04);
            check(m_accepted == blocks);
            m_last_was_eot = true;
            return;
        }
        check(length == 133);
        check(m_accepted < blocks);
        const std::size_t index = m_accepted;
        const auto number = static_cast<std::uint8_t>(index + 1);
        check(buffer[0] == 0x01);
        check(buffer[1] == number);
        check(buffer[2] == static_cast<std::uint8_t>(255 - number));
        for (std::size_t i = 0; i < 128; ++i) {
            const std::size_t at = index * 128 + i;
            check(buffer[3 + i] == (at < m_file.size() ? static_cast<std::uint8_t>(m_file[at]) : 0x20));
        }
        const std::uint16_t crc = reference_crc16(buffer + 3, 128);
        check(buffer[131] == crc >> 8 && buffer[132] == (crc & 0xFF));
        m_last_was_eot = false;
        m_block_sent = true;
    }

    read_result read(std::uint8_t& byte) override
    {
        read_result result = read_ok;
        if (m_next < m_script_size) {
            const std::uint8_t step = m_script[m_next++];
            if (step == script_timeout)
                result = read_timeout;
            else if (step == script_error)
                result = read_error;
            else
                byte = step;
        }
        else {
            // The script is spent: a receiver that behaves, so that every run comes to an end.
            byte = m_block_sent || m_last_was_eot ? ack : 'C';
        }
        if (!m_block_sent && !m_last_was_eot)
            return result;
        const bool acknowledged = result == read_ok && byte == ack;
        if (acknowledged && m_last_was_eot)
            m_finished = true;
        else if (acknowledged)
            ++m_accepted;
        else
            ++m_errors;
        return result;
    }

    std::size_t m_accepted = 0;
    int m_errors = 0;
    bool m_finished = false;

private:
    const std::string& m_file;
    const std::uint8_t* m_script;
    std::size_t m_script_size;
    std::size_t m_next = 0;
    bool m_purged = false;
    bool m_block_sent = false;
    bool m_last_was_eot = false;
};

class checking_observer final : public upload_observer
{
public:
    explicit checking_observer(std::int32_t total) : m_total(total) {}

    void progress(std::int32_t done, std::int32_t total) override
    {
        check(total == m_total);
        check(done > 0 && done <= total && done % 128 == 0);
        check(done >= m_done);
        m_done = done;
    }

    void message(const char* format, ...) override
    {
        char text[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        check(text[0] != '\0');
    }

private:
    std::int32_t m_total;
    std::int32_t m_done = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Two bytes give the file's length (1 to 1024 bytes, so that runs of several blocks and a
    // partial last block are common), the file's bytes follow, the receiver's answers after them.
    if (size < 2)
        return 0;
    const std::size_t length = ((data[0] << 8 | data[1]) % 1024) + 1;
    data += 2;
    size -= 2;
    std::string file(length, '\0');
    const std::size_t given = size < length ? size : length;
    std::memcpy(file.data(), data, given);
    data += given;
    size -= given;

    std::istringstream input(file);
    scripted_receiver port(file, data, size);
    const auto total = static_cast<std::int32_t>((length + 127) / 128 * 128);
    checking_observer observer(total);
    try {
        xmodem_upload(port, input, static_cast<std::int32_t>(length), observer);
        check(port.m_finished);
        check(port.m_errors < 10);
    }
    catch (const cex& error) {
        // Only the tenth error ends a transfer whose device keeps answering.
        if (error.message() == "Error: Too many errors aborting.")
            check(port.m_errors == 10);
        else
            check(error.message().rfind("Error: The serial device is gone", 0) == 0);
        check(!port.m_finished);
    }
    return 0;
}
