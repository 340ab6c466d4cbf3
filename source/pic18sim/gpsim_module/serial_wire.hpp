#pragma once

#include "bit_errors.hpp"

#include <gpsim/stimuli.h>
#include <gpsim/trigger.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

// Bit timing of an 8N1 line in gpsim's instruction cycles. Edges are placed from the start of
// each frame, rounded to whole cycles, so that a rate that is no whole number of cycles per bit
// does not drift within the frame.
class bit_clock
{
public:
    bit_clock(double cycles_per_second, double baud);

    double cycles_per_bit() const { return m_cycles_per_bit; }
    // The rate a host set on its side of the line; frames already under way keep their edges
    // (receivers and drivers copy the clock as a frame starts).
    void set_baud(double baud) { m_cycles_per_bit = 1e6 / m_microseconds_per_cycle / baud; }
    std::uint64_t frame_cycles() const { return edge(10); }
    // Cycles from the start of a frame to the given bit edge (half edges for sampling).
    std::uint64_t edge(double bits) const;
    double microseconds(std::int64_t cycles) const { return static_cast<double>(cycles) * m_microseconds_per_cycle; }

private:
    double m_cycles_per_bit;
    double m_microseconds_per_cycle;
};

struct received_frame
{
    std::uint8_t value = 0;
    std::uint64_t start_cycle = 0; // the falling edge of the start bit
    bool stop_bit_ok = true;
    bool corrupted = false;        // at least one of its bits was inverted on the way
};

class frame_listener
{
public:
    virtual ~frame_listener() = default;
    // A start bit began (it may still turn out to be a glitch).
    virtual void frame_started(std::uint64_t cycle) = 0;
    virtual void frame_received(const received_frame& frame) = 0;
};

// Listens to the part's transmit pin (RC6) and samples each frame in the middle of its bits, as a
// UART does. Until the line has once been idle high for a whole frame or the part's EUSART
// drives it, edges are start-up noise (firmware using RC6 as a port pin before it sets the EUSART
// up) and no frame begins.
class tx_line_receiver : public TriggerObject
{
public:
    tx_line_receiver(const bit_clock& clock, const bit_error_settings& errors, frame_listener& listener,
                     std::function<bool()> transmitter_drives_line);

    void start(bool line_high);
    void line_changed(bool high);

    void callback() override;
    void callback_print() override;

    std::uint64_t noise_edges() const { return m_noise_edges; }
    std::uint64_t false_starts() const { return m_false_starts; }
    std::uint64_t corrupted_frames() const { return m_corrupted_frames; }
    const bit_error_counts& error_counts() const { return m_errors.counts(); }

private:
    const bit_clock& m_clock;
    // The rate the frame under way started at: its edges are placed by it to the end. A host
    // sets its rate as it opens the line, often while the part sends; with the new rate the
    // frame's next sample would lie in the past, where gpsim sets no break, and the receiver
    // would wait for it for ever.
    bit_clock m_frame_clock;
    bit_error_source m_errors;
    frame_listener& m_listener;
    std::function<bool()> m_transmitter_drives_line;
    bool m_started = false;
    bool m_level = true;
    bool m_seen_high = false;
    bool m_settled = false;
    std::uint64_t m_high_since = 0;
    bool m_in_frame = false;
    int m_next_bit = 0;
    received_frame m_frame;
    std::uint64_t m_noise_edges = 0;
    std::uint64_t m_false_starts = 0;
    std::uint64_t m_corrupted_frames = 0;
};

// Drives the part's receive pin (RC7) with the bytes the host sent, frame after frame without
// a gap, idle high in between.
class rx_line_driver : public TriggerObject
{
public:
    rx_line_driver(const bit_clock& clock, const bit_error_settings& errors, std::function<void(bool)> drive);

    void send(const std::uint8_t* data, std::size_t size);
    bool idle() const { return !m_in_frame && m_queue.empty(); }
    // The start of the latest frame; false before the first.
    bool last_frame_start(std::uint64_t& cycle) const;

    void callback() override;
    void callback_print() override;

    std::uint64_t frames_sent() const { return m_frames_sent; }
    std::uint64_t corrupted_frames() const { return m_corrupted_frames; }
    const bit_error_counts& error_counts() const { return m_errors.counts(); }

private:
    void begin_frame();
    void drive_bit();

    const bit_clock& m_clock;
    bit_clock m_frame_clock; // as the receiver's: a frame keeps the rate it started at
    bit_error_source m_errors;
    std::function<void(bool)> m_drive;
    std::deque<std::uint8_t> m_queue;
    bool m_in_frame = false;
    int m_bit = 0;
    std::uint16_t m_bits = 0; // start, eight data bits, stop, least significant first
    bool m_frame_corrupted = false;
    std::uint64_t m_frame_start = 0;
    bool m_have_frame = false;
    std::uint64_t m_frames_sent = 0;
    std::uint64_t m_corrupted_frames = 0;
};

// The bridge's end of the part's transmit line: an input with a weak pull-up, as the receive
// input of a USB serial adapter has.
class sensing_pin : public IOPIN
{
public:
    sensing_pin(const char* name, std::function<void(bool)> changed);
    void setDrivenState(bool new_state) override;

private:
    std::function<void(bool)> m_changed;
};

// The bridge's end of the part's receive line: a push-pull output.
class driving_pin : public IO_bi_directional
{
public:
    explicit driving_pin(const char* name);
    void drive(bool high);
};
