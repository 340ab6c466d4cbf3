#include "reset_model.hpp"

#include <gpsim/16bit-processors.h>

#include <stdexcept>

namespace {

constexpr unsigned rcon_address = 0xFD0;
constexpr unsigned not_bor = 0x01;
constexpr unsigned not_por = 0x02;
constexpr unsigned not_pd = 0x04;
constexpr unsigned not_to = 0x08;
constexpr unsigned not_ri = 0x10;
constexpr unsigned status_bits = not_ri | not_to | not_pd | not_por | not_bor;

} // namespace

const char* reset_cause_name(reset_cause cause)
{
    switch (cause) {
    case reset_cause::power_up: return "power_up";
    case reset_cause::brown_out: return "brown_out";
    case reset_cause::external: return "external";
    case reset_cause::instruction: return "instruction";
    case reset_cause::watchdog: return "watchdog";
    case reset_cause::stack_overflow: return "stack_overflow";
    case reset_cause::stack_underflow: return "stack_underflow";
    case reset_cause::other: break;
    }
    return "other";
}

rcon_register::rcon_register(_16bit_processor& cpu, reset_listener listener)
    : sfr_register(&cpu, "rcon", "pty bridge RCON"), m_cpu(cpu), m_gpsim(cpu.registers[rcon_address]),
      m_listener(std::move(listener))
{
    if (m_gpsim == nullptr || m_gpsim->name() != "rcon")
        throw std::runtime_error("gpsim's RCON is not where the data sheet has it");
    address = rcon_address;
    value.put(m_gpsim->get_value());
    cpu.registers[rcon_address] = this;
}

rcon_register::~rcon_register()
{
    m_cpu.registers[rcon_address] = m_gpsim;
}

void rcon_register::put(unsigned int new_value)
{
    m_gpsim->put(new_value);
    value.put(m_gpsim->get_value());
}

void rcon_register::put_value(unsigned int new_value)
{
    m_gpsim->put_value(new_value);
    value.put(m_gpsim->get_value());
}

unsigned int rcon_register::get()
{
    return m_gpsim->get();
}

unsigned int rcon_register::get_value()
{
    return m_gpsim->get_value();
}

void rcon_register::reset(RESET_TYPE type)
{
    m_gpsim->reset(type);
    const unsigned now = m_gpsim->get_value();
    switch (type) {
    case POR_RESET: m_gpsim->put_value((now & ~status_bits) | not_ri | not_to | not_pd); break;
    case BOD_RESET: m_gpsim->put_value(((now & ~not_bor) | not_ri | not_to | not_pd)); break;
    case SOFT_RESET: m_gpsim->put_value(now & ~not_ri); break;
    default: break;
    }
    value.put(m_gpsim->get_value());
    m_listener(type);
}

reset_model::reset_model(_16bit_processor& cpu, cause_listener listener)
    : m_cpu(cpu), m_listener(std::move(listener)), m_rcon(cpu, [this](RESET_TYPE type) { heard(type); })
{
    m_cpu.setBreakOnReset(false);
}

void reset_model::power_up()
{
    m_cpu.reset(POR_RESET);
}

void reset_model::press_reset_button()
{
    // gpsim's MCLR_RESET holds the part at address 0 until another reset, and its MCLR pin
    // runs the reset vector twice (at each edge); IO_RESET restarts the part once with RCON
    // untouched, which is what the button does.
    m_cpu.reset(IO_RESET);
}

void reset_model::brown_out()
{
    // gpsim restarts the part on BOD_RESET with RCON as it was; rcon_register sets it.
    m_cpu.reset(BOD_RESET);
}

void reset_model::heard(RESET_TYPE type)
{
    ++m_resets;
    reset_cause cause = reset_cause::other;
    switch (type) {
    case POR_RESET: cause = reset_cause::power_up; break;
    case BOD_RESET: cause = reset_cause::brown_out; break;
    case IO_RESET:
    case MCLR_RESET: cause = reset_cause::external; break;
    case SOFT_RESET: cause = reset_cause::instruction; break;
    case WDT_RESET: cause = reset_cause::watchdog; break;
    case STKOVF_RESET: cause = reset_cause::stack_overflow; break;
    case STKUNF_RESET: cause = reset_cause::stack_underflow; break;
    default: break;
    }
    m_listener(cause);
}
