#pragma once

#include "pty_link.hpp"
#include "serial_wire.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The host's end of the line: the pseudo-terminal, who has it open, what waits to go either way,
// and the rate the host set on it.
class host_line
{
public:
    struct counts
    {
        std::uint64_t to_part = 0; // bytes the host wrote
        std::uint64_t to_host = 0; // bytes the host was given
        std::uint64_t dropped = 0; // bytes the part sent that no host was there to read
    };
    enum class change { none, arrived, left };
    using tell_function = std::function<void(const std::string&)>;

    // Further off than this, one end's receiver misreads the other's bytes (a UART samples each
    // bit in its middle: at the stop bit, 10 bits in, 5 % of drift in all between the two).
    static constexpr double rate_tolerance = 0.025;

    // clock: the wire's, whose rate follows the host's when follow_rate is set and the host's
    // is off the line's rate. left: told after the host has gone.
    host_line(const std::string& link_path, bit_clock& clock, double line_baud, bool follow_rate,
              tell_function tell_event, std::function<void()> left);

    host_line(const host_line&) = delete;
    host_line& operator=(const host_line&) = delete;

    // False once hung up or closed: the host's next read or write fails.
    bool linked() const { return m_link != nullptr; }
    int fd() const { return m_link->fd(); }
    const std::string& terminal_path() const { return m_link->terminal_path(); }
    bool present() const { return m_present; }
    // Asks the pseudo-terminal itself whether a host holds it open.
    bool host_there() const { return m_link && m_link->host_present(); }
    // Takes what the pseudo-terminal says of the host now, without telling anything.
    void refresh() { m_present = host_there(); }
    // A look at the pseudo-terminal found the host there or not.
    change look(bool present_now);

    // Reads what the host wrote and holds it for the part; how many bytes came.
    std::size_t take_from_host();
    bool holds_for_part() const { return !m_held_for_part.empty(); }
    std::vector<std::uint8_t> take_held();
    // What the host sent and the part has not received yet (a reset loses it).
    void forget_held() { m_held_for_part.clear(); }

    void queue_to_host(std::uint8_t byte) { m_to_host.push_back(byte); }
    // Bytes sent while nobody listens are lost, as on a wire.
    void flush();
    // What the part sent and the host has not been given yet goes nowhere.
    void drop_unsent();

    // At each look: the host's rate, while it is followed.
    void follow_rate();
    // The host's upload ended: an uploader puts its port back as it leaves, so its rate is no
    // longer followed until a host opens the line afresh.
    void settle_rate() { m_rate_settled = true; }

    // As an adapter pulled out.
    void hang_up();
    void close() { m_link.reset(); }

    const counts& tally() const { return m_counts; }

private:
    void gone();
    void tell_rate();

    std::unique_ptr<pty_link> m_link;
    bit_clock& m_clock;
    double m_line_baud;
    bool m_follow_rate;
    tell_function m_tell_event;
    std::function<void()> m_left;
    bool m_present = false;
    std::vector<std::uint8_t> m_to_host;
    std::vector<std::uint8_t> m_held_for_part;
    counts m_counts;
    double m_host_baud = 0;       // as the host last set it; 0 before it was read
    bool m_host_rate_off = false; // the wire's host end runs at it, not at the line's
    bool m_rate_settled = false;
    double m_told_host_baud = 0;
    bool m_told_host_rate_off = false;
};
