#include "host_line.hpp"

#include <cmath>
#include <utility>

host_line::host_line(const std::string& link_path, bit_clock& clock, double line_baud, bool follow_rate,
                     tell_function tell_event, std::function<void()> left)
    : m_link(std::make_unique<pty_link>(link_path)), m_clock(clock), m_line_baud(line_baud),
      m_follow_rate(follow_rate), m_tell_event(std::move(tell_event)), m_left(std::move(left))
{
}

host_line::change host_line::look(bool present_now)
{
    const bool was_present = m_present;
    m_present = present_now;
    if (was_present && !m_present && m_link) {
        gone();
        return change::left;
    }
    if (!was_present && m_present) {
        // What the part sent before the host opened the line is not the host's to read, and its
        // rate is followed anew.
        drop_unsent();
        m_rate_settled = false;
        return change::arrived;
    }
    return change::none;
}

void host_line::gone()
{
    // What the part sent while the host had the line open and it never read is lost when it
    // leaves, as on a wire, not kept for the next host.
    m_present = false;
    m_link->discard_unread();
    m_left();
}

std::size_t host_line::take_from_host()
{
    std::uint8_t buffer[512];
    const std::size_t n = m_link->read_some(buffer, sizeof buffer);
    if (n > 0) {
        tell_rate();
        m_held_for_part.insert(m_held_for_part.end(), buffer, buffer + n);
        m_counts.to_part += n;
    }
    return n;
}

std::vector<std::uint8_t> host_line::take_held()
{
    std::vector<std::uint8_t> bytes;
    bytes.swap(m_held_for_part);
    return bytes;
}

void host_line::flush()
{
    if (m_to_host.empty() || !m_link)
        return;
    // The pseudo-terminal would keep what nobody reads for whoever opens it next, and no flush
    // reaches it there. The host may have gone since the last look (a host that closes right
    // after writing can take milliseconds to do it), so look again.
    if (m_present && !m_link->host_present())
        gone();
    if (!m_present) {
        drop_unsent();
        return;
    }
    tell_rate();
    const std::size_t written = m_link->write_some(m_to_host.data(), m_to_host.size());
    m_counts.to_host += written;
    m_to_host.erase(m_to_host.begin(), m_to_host.begin() + static_cast<std::ptrdiff_t>(written));
}

void host_line::drop_unsent()
{
    m_counts.dropped += m_to_host.size();
    m_to_host.clear();
}

void host_line::follow_rate()
{
    if (!m_follow_rate || !m_link)
        return;
    // With no host on the line, or once its upload has ended, only pic18sim listens, at the
    // bootloader's rate; a host that opens the line afresh is followed again.
    if (!m_present || m_rate_settled) {
        if (m_host_rate_off)
            m_clock.set_baud(m_line_baud);
        m_host_rate_off = false;
        m_host_baud = 0;
        return;
    }
    const double baud = m_link->host_baud();
    if (baud <= 0 || baud == m_host_baud)
        return;
    m_host_baud = baud;
    const bool off = std::fabs(baud - m_line_baud) > rate_tolerance * m_line_baud;
    // Within the tolerance the wire keeps the line's rate: a receiver takes the difference, and
    // so does the part's model of its own.
    m_clock.set_baud(off ? baud : m_line_baud);
    m_host_rate_off = off;
}

// Told once bytes cross at the rate: an uploader that puts its port back the way it found it
// just before it closes it sends nothing at that rate.
void host_line::tell_rate()
{
    if (m_host_baud == m_told_host_baud || (!m_host_rate_off && !m_told_host_rate_off))
        return;
    m_tell_event("host_rate " + std::to_string(static_cast<long long>(m_host_baud)) +
                 (m_host_rate_off ? " off" : " within"));
    m_told_host_baud = m_host_baud;
    m_told_host_rate_off = m_host_rate_off;
}

void host_line::hang_up()
{
    m_link.reset();
    m_present = false;
}
