#include "oscillator_model.hpp"

#include <gpsim/16bit-processors.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

constexpr unsigned osccon_address = 0xFD3;
constexpr unsigned osctune_address = 0xF9B;
constexpr unsigned osccon_writable = 0xF3; // IDLEN, IRCF<2:0>, SCS<1:0>
constexpr unsigned iofs = 0x04;
constexpr unsigned osts = 0x08;

// The OSCTUNE bits each family implements.
std::uint8_t osctune_bits(const part_info& part)
{
    const std::string family = part.family;
    if (family == "18F1220")
        return 0x3F; // TUN<5:0>
    if (family == "18F4550")
        return 0x9F; // INTSRC, TUN<4:0>
    if (part.oscillator == internal_oscillator::hfintosc_16mhz_pll)
        return 0xFF; // INTSRC, PLLEN, TUN<5:0>
    return 0xDF;     // INTSRC, PLLEN, TUN<4:0>
}

} // namespace

oscillator_model::oscillator_model(_16bit_processor& cpu, const part_info& part, std::uint8_t config1h,
                                   double simulated_clock_hz, USART_MODULE& usart)
    : m_cpu(cpu), m_part(part), m_usart(usart), m_config1h(config1h), m_simulated_hz(simulated_clock_hz), m_osccon(part.por_osccon),
      m_osctune_bits(osctune_bits(part))
{
    if (!part.has_internal_oscillator())
        return;
    if (cpu.registers[osccon_address] != cpu.osccon)
        throw std::runtime_error("gpsim's OSCCON is not where the data sheet has it");
    m_osccon_tap = std::make_unique<register_tap>(
        cpu, osccon_address, "osccon", [this] { return osccon_read(); },
        [this](unsigned value) {
            m_osccon = static_cast<std::uint8_t>((value & osccon_writable) | (m_osccon & ~osccon_writable));
            written();
        });
    m_osctune_tap = std::make_unique<register_tap>(
        cpu, osctune_address, "osctune", [this] { return unsigned{m_osctune}; },
        [this](unsigned value) {
            m_osctune = static_cast<std::uint8_t>(value & m_osctune_bits);
            written();
        });
    // Every reset puts the internal block back to its power-on rate and the PLL off (OSCCON and
    // OSCTUNE read the same after any reset); gpsim's own registers are left to the model.
    // The reset holds the serial port in reset too (gpsim may reset RCSTA after these): the
    // clock it leaves is no mismatch.
    m_osccon_tap->on_reset([this](RESET_TYPE) {
        m_osccon = m_part.por_osccon;
        show_in_gpsim();
    });
    m_osctune_tap->on_reset([this](RESET_TYPE) {
        m_osctune = 0;
        show_in_gpsim();
    });
    // gpsim's own registers keep the values (IDLEN decides what SLEEP does), set without their
    // side effects on gpsim's clock.
    m_osccon_tap->replaced().value.put(m_osccon);
}

void oscillator_model::show_in_gpsim()
{
    m_osccon_tap->replaced().value.put(osccon_read());
    m_osctune_tap->replaced().value.put(m_osctune);
}

void oscillator_model::written()
{
    show_in_gpsim();
    if (!clock_matches() && m_usart.rcsta.bSPEN())
        m_mismatch_seen = true;
}

unsigned oscillator_model::osccon_read() const
{
    unsigned value = m_osccon & osccon_writable;
    const unsigned scs = value & 0x03;
    if (scs == 0)
        value |= osts;
    if ((value & 0x70) != 0 && (scs >= 2 || selects_internal_oscillator(m_part, m_config1h)))
        value |= iofs;
    return value;
}

double oscillator_model::firmware_clock_hz() const
{
    return selected_clock_hz(m_part, m_config1h, m_osccon, m_osctune).value_or(m_simulated_hz);
}

bool oscillator_model::clock_matches() const
{
    return std::fabs(firmware_clock_hz() - m_simulated_hz) <= m_simulated_hz * 1e-6;
}

bool oscillator_model::matched_since_last_look()
{
    const bool matched = !m_mismatch_seen && !(!clock_matches() && m_usart.rcsta.bSPEN());
    m_mismatch_seen = false;
    return matched;
}
