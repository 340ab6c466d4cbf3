#include "eusart_model.hpp"

#include <gpsim/16bit-processors.h>
#include <gpsim/gpsim_time.h>
#include <gpsim/uart.h>

#include <cstdlib>
#include <stdexcept>

eusart_register::eusart_register(_16bit_processor& cpu, Register& gpsim_register, eusart_model& model)
    : sfr_register(&cpu, gpsim_register.name().c_str(), "EUSART register (pty bridge EUSART model)"),
      m_gpsim(gpsim_register), m_model(model)
{
    address = gpsim_register.address;
}

void eusart_register::reset(RESET_TYPE type)
{
    m_model.reset(*this, type);
}

unsigned int eusart_register::get()
{
    return m_model.read(*this, false);
}

unsigned int eusart_register::get_value()
{
    return m_model.read(*this, true);
}

void eusart_register::put(unsigned int new_value)
{
    m_model.write(*this, new_value, false);
}

void eusart_register::put_value(unsigned int new_value)
{
    m_model.write(*this, new_value, true);
}

eusart_model::eusart_model(_16bit_processor& cpu, const part_info& part, USART_MODULE& usart)
    : m_cpu(cpu), m_part(part), m_usart(usart), m_trmt_as_is(std::getenv("GPSIM_TRMT_AS_IS") != nullptr)
{
    for (Register* gpsim_register : std::initializer_list<Register*>{
             &m_usart.spbrg, &m_usart.spbrgh, &m_usart.baudcon, &m_usart.txsta, &m_usart.rcsta}) {
        // A plain USART has neither SPBRGH nor BAUDCON: gpsim leaves them out of the register file.
        if (gpsim_register->address >= m_cpu.register_memory_size())
            continue;
        if (m_cpu.registers[gpsim_register->address] != gpsim_register)
            throw std::runtime_error("gpsim's " + gpsim_register->name() + " is not in its register file");
        m_registers.push_back(std::make_unique<eusart_register>(m_cpu, *gpsim_register, *this));
    }
    for (const auto& wrapper : m_registers)
        m_cpu.registers[wrapper->address] = wrapper.get();
}

eusart_model::~eusart_model()
{
    if (m_tx_forced && m_usart.txsta.getIOpin() != nullptr)
        m_usart.txsta.getIOpin()->setControl(nullptr);
    for (const auto& wrapper : m_registers)
        m_cpu.registers[wrapper->address] = &wrapper->gpsim_register();
}

void eusart_model::transmitting_until(std::uint64_t cycle)
{
    m_trmt_clear_until = cycle;
}

unsigned int eusart_model::read(eusart_register& target, bool value_only)
{
    Register& gpsim_register = target.gpsim_register();
    unsigned int value = value_only ? gpsim_register.get_value() : gpsim_register.get();
    if (&gpsim_register == &m_usart.txsta && !m_trmt_as_is && get_cycles().get() < m_trmt_clear_until)
        value &= ~static_cast<unsigned int>(_TXSTA::TRMT);
    return value;
}

bool eusart_model::transmitter_drives_line() const
{
    return m_usart.rcsta.bSPEN() && m_usart.txsta.bTXEN();
}

void eusart_model::write(eusart_register& target, unsigned int new_value, bool put_value)
{
    _SPBRG& brg = m_usart.spbrg;
    const unsigned period = brg.get_cycles_per_tick();
    const bool was_enabled = m_usart.rcsta.bSPEN();
    Register& gpsim_register = target.gpsim_register();
    if (put_value)
        gpsim_register.put_value(new_value);
    else
        gpsim_register.put(new_value);
    if (was_enabled && !m_usart.rcsta.bSPEN())
        hold_transmitter_in_reset();
    if (brg.running && brg.get_cycles_per_tick() != period)
        restart_baud_clock();
    if (m_part.serial == serial_port::usart)
        update_tx_direction();
}

void eusart_model::reset(eusart_register& target, RESET_TYPE type)
{
    const bool was_enabled = m_usart.rcsta.bSPEN();
    Register& gpsim_register = target.gpsim_register();
    gpsim_register.reset(type);
    // gpsim sets its power-on values on a power-up only; the data sheets give the serial port
    // its power-on values on every reset (the bridge's reset model does the rest of the
    // registers a cycle later, too late for a port that would run on meanwhile).
    if (type != POR_RESET)
        gpsim_register.put_value(gpsim_register.por_value.get() & 0xFF);
    if (was_enabled && !m_usart.rcsta.bSPEN())
        hold_transmitter_in_reset();
    if (m_part.serial == serial_port::usart)
        update_tx_direction();
}

void eusart_model::update_tx_direction()
{
    PinModule* pin = m_usart.txsta.getIOpin();
    const bool drives = transmitter_drives_line();
    if (pin == nullptr || drives == m_tx_forced)
        return;
    pin->setControl(drives ? &m_tx_output : nullptr);
    m_tx_forced = drives;
    pin->updatePinModule();
}

void eusart_model::hold_transmitter_in_reset()
{
    _TXSTA& transmitter = m_usart.txsta;
    // With TXEN clear gpsim has given the TX pin back already.
    if (!transmitter.bTXEN())
        return;
    // A byte being shifted out is abandoned: its next bit is never sent.
    if (transmitter.bit_count != 0)
        get_cycles().clear_break(&transmitter);
    transmitter.stop_transmitting();
    transmitter.disableTXPin();
}

void eusart_model::restart_baud_clock()
{
    // gpsim's generator has exactly one edge scheduled while it runs: move it to a period from
    // now, and make its bookkeeping agree, since the transmitter schedules its bits from it.
    _SPBRG& brg = m_usart.spbrg;
    get_cycles().clear_break(&brg);
    const guint64 now = get_cycles().get();
    brg.start_cycle = now;
    brg.last_cycle = now;
    brg.future_cycle = now + brg.get_cycles_per_tick();
    get_cycles().set_break(brg.future_cycle, &brg);
}
