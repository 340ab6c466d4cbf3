#include "usart_receiver.hpp"

#include <gpsim/16bit-processors.h>
#include <gpsim/gpsim_time.h>
#include <gpsim/uart.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

receiver_register::receiver_register(_16bit_processor& cpu, Register& inner, usart_receiver& model, role which)
    : sfr_register(&cpu, inner.name().c_str(), "serial port register (pty bridge receiver model)"), m_inner(inner),
      m_model(model), m_role(which)
{
    address = inner.address;
}

void receiver_register::put(unsigned int new_value)
{
    // RCREG cannot be written.
    if (m_role == role::rcreg)
        return;
    m_inner.put(new_value);
    m_model.written(m_role);
}

void receiver_register::put_value(unsigned int new_value)
{
    if (m_role == role::rcreg)
        return;
    m_inner.put_value(new_value);
    m_model.written(m_role);
}

void receiver_register::reset(RESET_TYPE type)
{
    m_inner.reset(type);
    if (m_role == role::rcsta)
        m_model.reset();
}

unsigned int receiver_register::get()
{
    return m_role == role::rcreg ? m_model.read_rcreg() : m_inner.get();
}

unsigned int receiver_register::get_value()
{
    return m_role == role::rcreg ? m_model.peek_rcreg() : m_inner.get_value();
}

usart_receiver::usart_receiver(_16bit_processor& cpu, USART_MODULE& usart)
    : m_cpu(cpu), m_usart(usart), m_clocks_per_cycle(cpu.get_ClockCycles_per_Instruction())
{
    if (m_usart.rcreg == nullptr)
        throw std::runtime_error("gpsim's serial port has no RCREG");
    std::vector<std::pair<Register*, receiver_register::role>> wanted = {
        {&m_usart.rcsta, receiver_register::role::rcsta},
        {m_usart.rcreg, receiver_register::role::rcreg},
        {&m_usart.txsta, receiver_register::role::txsta},
        {&m_usart.spbrg, receiver_register::role::brg}};
    if (m_usart.IsEUSART()) {
        wanted.emplace_back(&m_usart.spbrgh, receiver_register::role::brg);
        wanted.emplace_back(&m_usart.baudcon, receiver_register::role::baudcon);
    }
    for (const auto& [gpsim_register, role] : wanted) {
        // Whatever stands at the address now: gpsim's register or a model's in front of it.
        Register* current = m_cpu.registers[gpsim_register->address];
        if (current == nullptr || current->name() != gpsim_register->name())
            throw std::runtime_error("gpsim's " + gpsim_register->name() + " is not in its register file");
        m_registers.push_back(std::make_unique<receiver_register>(m_cpu, *current, *this, role));
    }
    for (const auto& wrapper : m_registers)
        m_cpu.registers[wrapper->address] = wrapper.get();
    m_spen = m_usart.rcsta.bSPEN();
    written(receiver_register::role::rcsta);
}

usart_receiver::~usart_receiver()
{
    cancel();
    for (auto wrapper = m_registers.rbegin(); wrapper != m_registers.rend(); ++wrapper)
        m_cpu.registers[(*wrapper)->address] = &(*wrapper)->inner();
}

usart_receiver::clocks usart_receiver::now() const
{
    return get_cycles().get() * m_clocks_per_cycle;
}

bool usart_receiver::enabled() const
{
    const unsigned rcsta = m_usart.rcsta.value.get();
    return (rcsta & _RCSTA::SPEN) != 0 && (rcsta & _RCSTA::CREN) != 0 &&
           (m_usart.txsta.value.get() & _TXSTA::SYNC) == 0 && !m_overrun;
}

void usart_receiver::read_timing()
{
    // Data sheet: a bit lasts 4 (n + 1) clocks with BRG16 = BRGH = 1, 16 (n + 1) with one of
    // them set, 64 (n + 1) with neither; the generator ticks 4 times a bit in the first case,
    // 16 times in the others.
    const bool brg16 = m_usart.IsEUSART() && m_usart.baudcon.brg16();
    const bool brgh = (m_usart.txsta.value.get() & _TXSTA::BRGH) != 0;
    const clocks n = m_usart.spbrg.value.get() + (brg16 ? clocks{m_usart.spbrgh.value.get()} << 8 : 0);
    m_ticks_per_bit = brg16 && brgh ? 4 : 16;
    m_tick = (brg16 || brgh ? 1 : 4) * (n + 1);
}

usart_receiver::clocks usart_receiver::first_tick_from(clocks at) const
{
    if (at <= m_origin)
        return m_origin;
    return m_origin + (at - m_origin + m_tick - 1) / m_tick * m_tick;
}

bool usart_receiver::level_at(clocks at) const
{
    for (auto c = m_changes.rbegin(); c != m_changes.rend(); ++c) {
        if (c->at <= at)
            return c->high;
    }
    return m_base_high;
}

bool usart_receiver::edge_at(clocks tick) const
{
    return !level_at(tick) && (tick < m_tick || level_at(tick - m_tick));
}

bool usart_receiver::sample(int bit) const
{
    const clocks middle = m_start + m_tick * static_cast<clocks>(m_ticks_per_bit / 2 + m_ticks_per_bit * bit);
    if (m_ticks_per_bit == 4)
        return level_at(middle);
    const int highs = int{level_at(middle - m_tick)} + int{level_at(middle)} + int{level_at(middle + m_tick)};
    return highs >= 2;
}

usart_receiver::clocks usart_receiver::last_sample(int bit) const
{
    const clocks middle = m_start + m_tick * static_cast<clocks>(m_ticks_per_bit / 2 + m_ticks_per_bit * bit);
    return m_ticks_per_bit == 4 ? middle : middle + m_tick;
}

void usart_receiver::line_changed(bool high)
{
    if (high == m_line_high)
        return;
    m_line_high = high;
    const clocks at = now();
    m_changes.push_back({at, high});
    if (!high) {
        if (m_phase == phase::idle && at > m_armed_after)
            begin_start(first_tick_from(at));
        else if (m_phase == phase::start && at > m_start && !edge_at(m_start))
            // The line went high again before a tick saw it low: no start there.
            arm(m_start);
    }
    prune();
}

void usart_receiver::arm(clocks after)
{
    read_timing();
    m_armed_after = after;
    set_phase(phase::idle);
    // A fall already on record (the receiver was busy when it came) may begin the next byte.
    const clocks known_until = now();
    for (const change& c : m_changes) {
        if (c.high || c.at <= after)
            continue;
        const clocks tick = first_tick_from(c.at);
        if (tick < known_until && !edge_at(tick))
            continue;
        begin_start(tick);
        return;
    }
}

void usart_receiver::begin_start(clocks tick)
{
    m_start = tick;
    set_phase(phase::start);
    schedule(last_sample(0));
}

void usart_receiver::schedule(clocks last_sample_time)
{
    cancel();
    // After the cycle that holds the sample: every change up to it is on record then.
    const guint64 cycle = std::max<guint64>(last_sample_time / m_clocks_per_cycle + 1, get_cycles().get() + 1);
    get_cycles().set_break(cycle, this);
    m_break_pending = true;
}

void usart_receiver::cancel()
{
    if (m_break_pending)
        get_cycles().clear_break(this);
    m_break_pending = false;
}

void usart_receiver::callback()
{
    m_break_pending = false;
    if (m_phase == phase::start) {
        if (!edge_at(m_start))
            arm(m_start);
        else if (sample(0)) {
            ++m_counts.false_starts;
            arm(last_sample(0));
        }
        else {
            set_phase(phase::data);
            schedule(last_sample(9));
        }
    }
    else if (m_phase == phase::data) {
        std::uint8_t value = 0;
        for (int bit = 1; bit <= 8; ++bit)
            value = static_cast<std::uint8_t>(value | (sample(bit) ? 1u << (bit - 1) : 0u));
        deliver(value, !sample(9));
        if (m_phase == phase::data)
            arm(last_sample(9));
    }
    prune();
}

void usart_receiver::callback_print()
{
    std::printf("pty bridge: receiver model of the part's serial port\n");
}

void usart_receiver::deliver(std::uint8_t value, bool framing_error)
{
    if (framing_error)
        ++m_counts.framing_errors;
    if (m_fifo.size() >= 2) {
        ++m_counts.overruns;
        m_overrun = true;
        set_rcsta_bit(_RCSTA::OERR, true);
        cancel();
        set_phase(phase::off);
        return;
    }
    ++m_counts.bytes;
    m_fifo.push_back({value, framing_error});
    if (m_fifo.size() == 1)
        set_rcsta_bit(_RCSTA::FERR, framing_error);
    m_usart.set_rcif();
}

unsigned int usart_receiver::read_rcreg()
{
    if (m_fifo.empty())
        return m_last_read;
    m_last_read = m_fifo.front().value;
    m_fifo.pop_front();
    // FERR goes with the next unread byte; with none it stays as it was.
    if (!m_fifo.empty())
        set_rcsta_bit(_RCSTA::FERR, m_fifo.front().framing_error);
    else
        m_usart.clear_rcif();
    return m_last_read;
}

unsigned int usart_receiver::peek_rcreg() const
{
    return m_fifo.empty() ? m_last_read : m_fifo.front().value;
}

void usart_receiver::written(receiver_register::role which)
{
    // gpsim's receiver stays in its disabled state: a pin change then starts nothing, and a
    // sample it had scheduled finds no state to act on.
    m_usart.rcsta.state = _RCSTA::RCSTA_DISABLED;
    m_usart.rcsta.sample_state = _RCSTA::RCSTA_DISABLED;

    const unsigned rcsta = m_usart.rcsta.value.get();
    const bool spen = (rcsta & _RCSTA::SPEN) != 0;
    const bool cren = (rcsta & _RCSTA::CREN) != 0;
    if (!spen || !cren) {
        m_overrun = false;
        set_rcsta_bit(_RCSTA::OERR, false);
    }
    if (!spen)
        set_rcsta_bit(_RCSTA::FERR, false);
    // A write to SPBRG or SPBRGH restarts the generator, and so does enabling the port.
    if (which == receiver_register::role::brg || (spen && !m_spen))
        m_origin = now();
    m_spen = spen;

    if (!enabled()) {
        cancel();
        set_phase(phase::off);
    }
    else if (m_phase == phase::off)
        arm(now());
    else if (m_phase == phase::idle)
        read_timing();
    else
        set_phase(m_phase); // RCIDL again, after a write to BAUDCON
}

void usart_receiver::reset()
{
    m_fifo.clear();
    m_last_read = 0;
    m_usart.clear_rcif();
    written(receiver_register::role::rcsta);
}

void usart_receiver::set_phase(phase next)
{
    m_phase = next;
    if (!m_usart.IsEUSART())
        return;
    const bool busy = next == phase::start || next == phase::data;
    const unsigned baudcon = m_usart.baudcon.value.get();
    m_usart.baudcon.value.put(busy ? baudcon & ~_BAUDCON::RCIDL : baudcon | _BAUDCON::RCIDL);
}

void usart_receiver::set_rcsta_bit(unsigned int bit, bool set)
{
    const unsigned rcsta = m_usart.rcsta.value.get();
    m_usart.rcsta.value.put(set ? rcsta | bit : rcsta & ~bit);
}

void usart_receiver::prune()
{
    clocks horizon = now();
    if (m_phase == phase::idle)
        horizon = m_armed_after;
    else if (m_phase == phase::start || m_phase == phase::data)
        horizon = m_start;
    horizon = horizon > m_tick ? horizon - m_tick : 0;
    while (!m_changes.empty() && m_changes.front().at <= horizon) {
        m_base_high = m_changes.front().high;
        m_changes.pop_front();
    }
}
