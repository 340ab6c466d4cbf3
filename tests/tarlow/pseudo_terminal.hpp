#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

// A pseudo-terminal whose far end the test plays; the program under test opens name().
// The line is raw from the start, so nothing the test sends is echoed or held for a line end.
class pseudo_terminal
{
public:
    pseudo_terminal();
    ~pseudo_terminal();
    pseudo_terminal(const pseudo_terminal&) = delete;
    pseudo_terminal& operator=(const pseudo_terminal&) = delete;

    const std::string& name() const { return m_name; }
    int master() const { return m_master; }

    // Waits until some program has the device open; false after the time limit.
    bool wait_until_opened(std::chrono::milliseconds limit) const;
    // The device hangs up, as an unplugged adapter does.
    void hang_up();

private:
    int m_master = -1;
    std::string m_name;
};

// How the receiver's part ends.
enum class receiver_end
{
    after_eot,           // answers "C", acknowledges every good block and the EOT
    gone_in_handshake,   // hangs up once the sender has the device open, sending nothing
    gone_after_blocks,   // acknowledges some blocks, takes the next one and hangs up
};

// An XMODEM-CRC receiver on its own thread, bounded in time: past the limit it hangs up, which
// ends any sender still waiting.
class xmodem_receiver
{
public:
    xmodem_receiver(pseudo_terminal& line, receiver_end end, int blocks_before_gone = 0,
                    std::chrono::milliseconds silence_before_c = std::chrono::milliseconds(0));
    ~xmodem_receiver();
    xmodem_receiver(const xmodem_receiver&) = delete;
    xmodem_receiver& operator=(const xmodem_receiver&) = delete;

    // Both are valid once finish() has returned.
    void finish();
    const std::string& received() const { return m_received; }
    // Empty unless a frame was malformed or the time limit ran out.
    const std::string& problem() const { return m_problem; }

private:
    void run();
    bool read_exact(std::uint8_t* buffer, std::size_t length);
    void send(std::uint8_t byte);

    pseudo_terminal& m_line;
    receiver_end m_end;
    int m_blocks_before_gone;
    std::chrono::milliseconds m_silence_before_c;
    std::chrono::steady_clock::time_point m_deadline;
    std::string m_received;
    std::string m_problem;
    std::thread m_thread;
};
