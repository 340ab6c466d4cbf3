/*
 * Drives a serial port with blocking Win32 calls on a single handle. open claims the device and
 * sets line format, timeouts and queue sizes, after which write, read and purge_input work on the
 * handle until close releases it. The timeouts set in open decide how long read blocks. Failures
 * in set-up, writing and purging go to throw_error, while read returns its outcome so that the
 * caller can try again.
 */
#include "comm_port.hpp"

#include "throw_error.hpp"

#include <cassert>
#include <cstdlib>
#include <string>
#include <string.h>
#include <windows.h>

namespace {

// CreateFileA finds only COM1 to COM9 by their plain names; higher ports need the device
// namespace prefix.
std::string device_path(const char* device)
{
    const std::string name = device;
    // The length test rejects a bare "COM", which has no digit to find fault with. "com12" gives
    // \\.\com12, while "COM3" and a name already prefixed pass unchanged.
    const bool com_name = name.size() > 3 && _strnicmp(device, "COM", 3) == 0 &&
                          name.find_first_not_of("0123456789", 3) == std::string::npos;
    if (!com_name || std::strtoul(device + 3, nullptr, 10) < 10)
        return name;
    return "\\\\.\\" + name;
}

} // namespace

comm_port::comm_port() = default;

comm_port::~comm_port()
{
    comm_port::close();
}

void comm_port::open(const char* device, int baud, std::uint32_t read_timeout_constant,
                     std::uint32_t read_timeout_multiplier)
{
    assert(m_hcom == 0);

    // Share mode 0 makes a second open fail while this handle lives.
    const HANDLE hcom = CreateFileA(device_path(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (hcom == INVALID_HANDLE_VALUE) {
        m_hcom = no_handle;
        throw_error("Error: Cannot open com port: %s", device);
    }
    // Stored before the set-up, so that the destructor closes the handle when a later step throws.
    m_hcom = hcom;

    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(m_hcom, &dcb))
        throw_error("Error: Cannot setup comm port");

    // Every other field, Parity among them, stays as the driver reported it.
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = 8;
    dcb.StopBits = ONESTOPBIT;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    if (!SetCommState(m_hcom, &dcb))
        throw_error("Error: Unable to configure serial port.");

    // A read waits multiplier * bytes + constant milliseconds: 3000 and 0 give one byte 3 seconds.
    // Zeros for writing mean no time limit.
    COMMTIMEOUTS timeouts = {};
    timeouts.ReadIntervalTimeout = 0;
    timeouts.ReadTotalTimeoutMultiplier = read_timeout_multiplier;
    timeouts.ReadTotalTimeoutConstant = read_timeout_constant;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
    if (!SetCommTimeouts(m_hcom, &timeouts))
        throw_error("Error: Unable to set timeouts on serial port.");

    if (!SetupComm(m_hcom, 1024, 1024))
        throw_error("Error: Unable to init comm port queue size.");
}

void comm_port::close()
{
    if (m_hcom != no_handle)
        CloseHandle(m_hcom);
    m_hcom = no_handle;
}

void comm_port::write(const std::uint8_t* buffer, std::uint32_t length)
{
    assert(m_hcom);
    DWORD written = 0;
    if (!WriteFile(m_hcom, buffer, length, &written, nullptr) || written < length)
        throw_error("Error while writing to serial port. Error number: %d",
                    static_cast<int>(GetLastError()));
}

read_result comm_port::read(std::uint8_t& byte)
{
    assert(m_hcom);
    DWORD got = 0;
    if (!ReadFile(m_hcom, &byte, 1, &got, nullptr)) {
        DWORD errors = 0;
        // If the driver aborts on errors, further transfers fail until the error is cleared.
        ClearCommError(m_hcom, &errors, nullptr);
        return read_error;
    }
    // Success without a byte means that the time ran out.
    return got == 1 ? read_ok : read_timeout;
}

void comm_port::purge_input()
{
    if (!PurgeComm(m_hcom, PURGE_RXCLEAR))
        throw_error("Error while purging comm port receive buffer. Error number: %d",
                    static_cast<int>(GetLastError()));
}
