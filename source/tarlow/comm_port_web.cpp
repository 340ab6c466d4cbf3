// The serial port of the web page: the browser's Web Serial API (navigator.serial), reached
// through the page's serial session object (Module.serial, web/serial_session.js), which only
// moves bytes. Every wait is an await that Asyncify turns into the blocking call this class
// offers, so the XMODEM sender runs here as it does in tarlow.
#include "comm_port.hpp"

#include "throw_error.hpp"

#include <cassert>

#include <emscripten.h>

namespace {

// What the session's calls give back besides a byte or success.
constexpr int session_timeout = -1;
constexpr int session_error = -2;
constexpr int session_cancelled = -3;

// What open gives back in place of a session number (above 0).
constexpr int open_failed = 0;
constexpr int open_refused_settings = -2;

// A user's Cancel ends the upload wherever it waits: the handshake repeats for ever otherwise.
[[noreturn]] void cancelled()
{
    throw_error("Error: The upload was cancelled.");
}

} // namespace

// The session number (above 0), open_failed, open_refused_settings or session_cancelled.
EM_ASYNC_JS(int, web_serial_open, (int baud), { return await Module.serial.open(baud); });
EM_JS(void, web_serial_close, (int session), { Module.serial.close(session); });
// A byte, or session_timeout, session_error, session_cancelled.
EM_ASYNC_JS(int, web_serial_read, (int session, std::uint32_t time_out_ms),
            { return await Module.serial.read(session, time_out_ms); });
// 0, session_cancelled, or the browser's error number (above 0).
EM_ASYNC_JS(int, web_serial_write, (int session, const std::uint8_t* buffer, std::uint32_t length),
            { return await Module.serial.write(session, HEAPU8.slice(buffer, buffer + length)); });
// 0, session_cancelled, or the browser's error number for a port that is gone.
EM_JS(int, web_serial_purge_input, (int session), { return Module.serial.purge_input(session); });
EM_ASYNC_JS(int, web_serial_pulse_dtr, (int session), { return await Module.serial.pulse_dtr(session); });

comm_port::comm_port() = default;

comm_port::~comm_port()
{
    comm_port::close();
}

void comm_port::open(const char* device, int baud, std::uint32_t read_timeout_constant,
                     std::uint32_t read_timeout_multiplier)
{
    assert(m_hcom == no_handle);
    // The browser takes any rate above 0 and leaves the adapter's driver to refuse it.
    if (baud <= 0)
        throw_error("Error: Unable to configure serial port.");
    const int session = web_serial_open(baud);
    if (session == session_cancelled)
        cancelled();
    if (session == open_refused_settings)
        throw_error("Error: Unable to configure serial port.");
    if (session <= open_failed)
        throw_error("Error: Cannot open com port: %s", device);
    m_hcom = session;
    m_read_timeout_constant = read_timeout_constant;
    m_read_timeout_multiplier = read_timeout_multiplier;
}

void comm_port::close()
{
    if (m_hcom == no_handle)
        return;
    // The session finishes closing by itself; the next open waits for it.
    web_serial_close(m_hcom);
    m_hcom = no_handle;
}

void comm_port::write(const std::uint8_t* buffer, std::uint32_t length)
{
    assert(m_hcom != no_handle);
    const int outcome = web_serial_write(m_hcom, buffer, length);
    if (outcome == session_cancelled)
        cancelled();
    if (outcome != 0)
        throw_error("Error while writing to serial port. Error number: %d", outcome);
}

read_result comm_port::read(std::uint8_t& byte)
{
    assert(m_hcom != no_handle);
    const std::uint32_t bytes_asked = 1;
    const int outcome = web_serial_read(m_hcom, m_read_timeout_constant + m_read_timeout_multiplier * bytes_asked);
    if (outcome == session_cancelled)
        cancelled();
    if (outcome == session_timeout)
        return read_timeout;
    if (outcome == session_error || outcome < 0)
        return read_error;
    byte = static_cast<std::uint8_t>(outcome);
    return read_ok;
}

void comm_port::purge_input()
{
    assert(m_hcom != no_handle);
    const int outcome = web_serial_purge_input(m_hcom);
    if (outcome == session_cancelled)
        cancelled();
    if (outcome != 0)
        throw_error("Error while purging comm port receive buffer. Error number: %d", outcome);
}

void comm_port::pulse_dtr()
{
    assert(m_hcom != no_handle);
    const int outcome = web_serial_pulse_dtr(m_hcom);
    if (outcome == session_cancelled)
        cancelled();
    if (outcome != 0)
        throw_error("Error: Unable to configure serial port.");
}
