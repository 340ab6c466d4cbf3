#pragma once

#include <gpsim/registers.h>
#include <gpsim/trigger.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

class _16bit_processor;
class USART_MODULE;
class usart_receiver;

// A register of the part's serial port in front of the one gpsim's register file held before
// (gpsim's own, or the EUSART model's in front of it): reads and writes go on to that one, and
// the receiver model hears of each write. RCREG is the model's own FIFO.
class receiver_register : public sfr_register
{
public:
    enum class role { rcsta, rcreg, txsta, brg, baudcon };

    receiver_register(_16bit_processor& cpu, Register& inner, usart_receiver& model, role which);

    void put(unsigned int new_value) override;
    void put_value(unsigned int new_value) override;
    unsigned int get() override;
    unsigned int get_value() override;
    void reset(RESET_TYPE type) override;

    Register& inner() { return m_inner; }

private:
    Register& m_inner;
    usart_receiver& m_model;
    role m_role;
};

struct receiver_counts
{
    std::uint64_t bytes = 0;          // into the FIFO, with a framing error or without
    std::uint64_t framing_errors = 0; // stop bit read low
    std::uint64_t overruns = 0;       // a byte complete with the FIFO full: lost, OERR set
    std::uint64_t false_starts = 0;   // a falling edge whose start bit was gone by its middle
};

// The receiver of the part's USART or EUSART in asynchronous mode, in place of gpsim's, as
// the data sheets have it. gpsim 0.31 times its three samples of a bit in whole instruction
// cycles, each step cut down from a fraction of the bit, so its samples run ahead of the bit:
// where a bit lasts fewer than some 60 cycles, and is no multiple of 4, it reads the stop bit
// from bit 7, reports a framing error and delivers the byte shifted.
//
// The model samples the line on the baud-rate generator's own clock: 16 ticks a bit, or 4 with
// BRG16 = BRGH = 1, each tick (n + 1) oscillator clocks, 4 (n + 1) with BRG16 = BRGH = 0. The
// generator runs freely from the last write to SPBRG or SPBRGH (or SPEN set). A start bit
// begins at the first tick that sees the line low after a tick that saw it high; the start bit
// is checked in its middle (a glitch there is no byte) and each bit is read at its middle,
// by the majority of three ticks in a row where there are 16 a bit, else by the one tick. The
// byte goes into a 2-deep FIFO with its own FERR (stop bit read low) and sets RCIF; RCREG
// gives the oldest, and FERR shows the oldest unread byte's (and keeps its state when the
// FIFO runs empty). A byte complete with the FIFO full is lost and sets OERR, and the receiver
// then takes nothing until CREN is cleared. Clearing CREN or SPEN stops it and clears OERR,
// clearing SPEN clears FERR; the bytes in the FIFO stay. Nothing is received with SPEN or
// CREN clear, or SYNC set; 9-bit reception, address detection, auto-baud and wake-up are not
// modelled.
//
// gpsim's receiver is kept idle (it never leaves its disabled state) so that it neither samples
// the line nor fills its own FIFO; the RX pin itself is driven as before, so firmware reading
// it as a port pin sees the line.
class usart_receiver : public TriggerObject
{
public:
    // usart: the port the line is on (serial_port_select.hpp).
    usart_receiver(_16bit_processor& cpu, USART_MODULE& usart);
    ~usart_receiver() override;

    usart_receiver(const usart_receiver&) = delete;
    usart_receiver& operator=(const usart_receiver&) = delete;

    // The level driven onto the part's RX pin, when it changes (the cycle is gpsim's now).
    void line_changed(bool high);

    void callback() override;
    void callback_print() override;

    const receiver_counts& counts() const { return m_counts; }

    // From receiver_register.
    void written(receiver_register::role which);
    // A reset of the part: the FIFO emptied with the rest of the receiver, as RCSTA's reset
    // (SPEN and CREN clear) leaves it.
    void reset();
    unsigned int read_rcreg();
    unsigned int peek_rcreg() const;

private:
    // Times are in oscillator clocks (4 to an instruction cycle), so that a tick can fall
    // inside a cycle; the line only changes at the start of a cycle.
    using clocks = std::uint64_t;

    enum class phase { off, idle, start, data };

    struct change
    {
        clocks at;
        bool high;
    };

    struct entry
    {
        std::uint8_t value;
        bool framing_error;
    };

    clocks now() const;
    bool enabled() const;
    void read_timing();
    clocks first_tick_from(clocks at) const;
    bool level_at(clocks at) const;
    bool edge_at(clocks tick) const;
    bool sample(int bit) const;
    clocks last_sample(int bit) const;
    void arm(clocks after);
    void begin_start(clocks tick);
    void schedule(clocks last_sample_time);
    void cancel();
    void set_phase(phase next);
    void deliver(std::uint8_t value, bool framing_error);
    void set_rcsta_bit(unsigned int bit, bool set);
    void prune();

    _16bit_processor& m_cpu;
    USART_MODULE& m_usart;
    std::vector<std::unique_ptr<receiver_register>> m_registers;
    unsigned m_clocks_per_cycle;

    phase m_phase = phase::off;
    bool m_line_high = true;
    bool m_base_high = true;     // the level before the oldest change kept
    std::deque<change> m_changes;
    bool m_spen = false;
    bool m_overrun = false;
    clocks m_origin = 0;         // a tick of the baud-rate generator
    clocks m_tick = 4;
    int m_ticks_per_bit = 16;
    clocks m_armed_after = 0;    // idle: a start bit needs a tick after this
    clocks m_start = 0;          // the tick that saw the start bit begin
    bool m_break_pending = false;

    std::deque<entry> m_fifo;
    std::uint8_t m_last_read = 0;
    receiver_counts m_counts;
};
