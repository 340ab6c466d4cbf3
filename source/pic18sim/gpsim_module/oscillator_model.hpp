#pragma once

#include "part_table.hpp"
#include "register_tap.hpp"

#include <cstdint>
#include <memory>
#include <optional>

class _16bit_processor;
class USART_MODULE;

// OSCCON and OSCTUNE as the part has them, in place of gpsim's, so that gpsim always runs at the
// clock the rig was given ("frequency"), and what the firmware selects with them is only
// compared with that clock. gpsim 0.31 runs the internal oscillator wrongly: it ignores the PLL
// (OSCTUNE.PLLEN) on the 18F2221/4321, 18F4520 and 18F4620 families (8 MHz where the part runs
// at 32 MHz), stays at "frequency" on the 18F14K22 when IRCF selects 16 MHz without the PLL,
// takes PLLCFG in CONFIG1H for the HFINTOSC on the 18F26K22 (software only on the part), and
// runs every part at "frequency" until the firmware first writes OSCCON, where the part starts
// at 1 MHz (31 kHz on the 18F1220). Changing gpsim's clock mid-run would also move every bit
// the bridge has timed.
//
// OSCCON reads back IDLEN, IRCF and SCS as written, IOFS (HFIOFS) set while the internal block
// runs (it is taken as stable at once) and OSTS set while the primary clock is selected. The
// OSCTUNE TUN bits are taken as trimming the factory-calibrated block and do not count.
class oscillator_model
{
public:
    // config1h: CONFIG1H as loaded; simulated_clock_hz: gpsim's Fosc; usart: the serial port the
    // line is on.
    oscillator_model(_16bit_processor& cpu, const part_info& part, std::uint8_t config1h, double simulated_clock_hz,
                     USART_MODULE& usart);

    // The clock the firmware has selected; the simulated one while that is the primary
    // oscillator on a crystal or external clock.
    double firmware_clock_hz() const;
    bool clock_matches() const;
    // False when, at any time since the last call, the clock differed while the serial port was
    // enabled (SPEN); then starts over from now.
    bool matched_since_last_look();

private:
    void written();
    void show_in_gpsim();
    unsigned osccon_read() const;

    _16bit_processor& m_cpu;
    const part_info& m_part;
    USART_MODULE& m_usart;
    std::uint8_t m_config1h;
    double m_simulated_hz;
    std::uint8_t m_osccon;
    std::uint8_t m_osctune = 0;
    std::uint8_t m_osctune_bits;
    bool m_mismatch_seen = false;
    std::unique_ptr<register_tap> m_osccon_tap;
    std::unique_ptr<register_tap> m_osctune_tap;
};
