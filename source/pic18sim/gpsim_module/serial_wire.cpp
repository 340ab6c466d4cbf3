#include "serial_wire.hpp"

#include <gpsim/gpsim_time.h>

#include <cmath>
#include <cstdio>

bit_clock::bit_clock(double cycles_per_second, double baud)
    : m_cycles_per_bit(cycles_per_second / baud), m_microseconds_per_cycle(1e6 / cycles_per_second)
{
}

std::uint64_t bit_clock::edge(double bits) const
{
    return static_cast<std::uint64_t>(std::llround(bits * m_cycles_per_bit));
}

tx_line_receiver::tx_line_receiver(const bit_clock& clock, const bit_error_settings& errors, frame_listener& listener,
                                   std::function<bool()> transmitter_drives_line)
    : m_clock(clock), m_frame_clock(clock), m_errors(errors), m_listener(listener),
      m_transmitter_drives_line(std::move(transmitter_drives_line))
{
}

void tx_line_receiver::start(bool line_high)
{
    m_started = true;
    m_level = line_high;
    m_seen_high = line_high;
    m_high_since = get_cycles().get();
}

void tx_line_receiver::line_changed(bool high)
{
    if (high == m_level)
        return;
    m_level = high;
    if (!m_started)
        return;
    const std::uint64_t now = get_cycles().get();
    if (high) {
        m_seen_high = true;
        m_high_since = now;
        return;
    }
    if (m_in_frame)
        return;
    if (!m_settled) {
        const bool idled = m_seen_high && now - m_high_since >= m_clock.frame_cycles();
        if (!idled && !m_transmitter_drives_line()) {
            ++m_noise_edges;
            return;
        }
        m_settled = true;
    }
    m_in_frame = true;
    m_next_bit = 0;
    m_frame = received_frame();
    m_frame.start_cycle = now;
    m_frame_clock = m_clock;
    m_listener.frame_started(now);
    get_cycles().set_break(now + m_frame_clock.edge(0.5), this);
}

void tx_line_receiver::callback()
{
    bool bit = m_level;
    if (m_errors.flip_next()) {
        bit = !bit;
        m_frame.corrupted = true;
    }
    const int index = m_next_bit++;
    if (index == 0 && bit) {
        // A start bit that is gone by its middle was a glitch: wait for the next falling edge.
        ++m_false_starts;
        m_in_frame = false;
        return;
    }
    if (index >= 1 && index <= 8 && bit)
        m_frame.value = static_cast<std::uint8_t>(m_frame.value | 1u << (index - 1));
    if (index == 9) {
        m_frame.stop_bit_ok = bit;
        m_in_frame = false;
        if (m_frame.corrupted)
            ++m_corrupted_frames;
        m_listener.frame_received(m_frame);
        return;
    }
    get_cycles().set_break(m_frame.start_cycle + m_frame_clock.edge(m_next_bit + 0.5), this);
}

void tx_line_receiver::callback_print()
{
    std::printf("pty bridge: receiver of the part's TX line\n");
}

rx_line_driver::rx_line_driver(const bit_clock& clock, const bit_error_settings& errors, std::function<void(bool)> drive)
    : m_clock(clock), m_frame_clock(clock), m_errors(errors), m_drive(std::move(drive))
{
}

void rx_line_driver::send(const std::uint8_t* data, std::size_t size)
{
    m_queue.insert(m_queue.end(), data, data + size);
    if (!m_in_frame && !m_queue.empty())
        begin_frame();
}

bool rx_line_driver::last_frame_start(std::uint64_t& cycle) const
{
    cycle = m_frame_start;
    return m_have_frame;
}

void rx_line_driver::begin_frame()
{
    const std::uint8_t value = m_queue.front();
    m_queue.pop_front();
    m_bits = static_cast<std::uint16_t>(1u << 9 | value << 1);
    m_bit = 0;
    m_frame_corrupted = false;
    m_in_frame = true;
    m_have_frame = true;
    m_frame_start = get_cycles().get();
    m_frame_clock = m_clock;
    drive_bit();
}

void rx_line_driver::drive_bit()
{
    bool level = (m_bits >> m_bit & 1u) != 0;
    if (m_errors.flip_next()) {
        level = !level;
        m_frame_corrupted = true;
    }
    m_drive(level);
    get_cycles().set_break(m_frame_start + m_frame_clock.edge(m_bit + 1), this);
}

void rx_line_driver::callback()
{
    if (++m_bit < 10) {
        drive_bit();
        return;
    }
    ++m_frames_sent;
    if (m_frame_corrupted)
        ++m_corrupted_frames;
    m_in_frame = false;
    if (!m_queue.empty())
        begin_frame();
    else
        m_drive(true);
}

void rx_line_driver::callback_print()
{
    std::printf("pty bridge: driver of the part's RX line\n");
}

sensing_pin::sensing_pin(const char* name, std::function<void(bool)> changed)
    : IOPIN(name, 5.0, 1e5), m_changed(std::move(changed))
{
}

void sensing_pin::setDrivenState(bool new_state)
{
    IOPIN::setDrivenState(new_state);
    m_changed(new_state);
}

driving_pin::driving_pin(const char* name) : IO_bi_directional(name)
{
    update_direction(IOPIN::DIR_OUTPUT, true);
    putState(true);
}

void driving_pin::drive(bool high)
{
    putState(high);
}
