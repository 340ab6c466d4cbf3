#include "part_table.hpp"

#include <stdexcept>

namespace {

constexpr std::uint32_t kib = 1024;
constexpr double mhz = 1e6;

constexpr analog_select no_analog{};
// RB4/AN6: ADCON1.PCFG6 clear (as at power-on) makes it analog.
constexpr analog_select rb4_an6{0xFC1, 6, false};
// RB5/AN11: ANSELH.ANS11, set at power-on.
constexpr analog_select rb5_an11{0xF7F, 3, true};
// RC7/AN19: ANSELC.ANSC7, set at power-on.
constexpr analog_select rc7_an19{0xF3A, 7, true};

part_info part(const char* name, const char* family, std::uint32_t flash, std::uint32_t eeprom, std::uint32_t block,
               serial_port serial, const char* tx, const char* rx, analog_select rx_analog,
               internal_oscillator oscillator, std::uint8_t por_osccon, double max_clock)
{
    // INTIO2 and INTIO1 (or INTIO67 and INTIO7); the 18F4550 family has four, INTOSC with the
    // USB clock from EC, XT or HS.
    std::uint16_t internal_fosc = 0x0300;
    if (oscillator == internal_oscillator::none)
        internal_fosc = 0;
    else if (std::string(family) == "18F4550")
        internal_fosc = 0x0F00;
    // The older USART parts time their watchdog with an RC oscillator of their own (18 ms);
    // the others divide the 31 kHz INTRC by 128 (4 ms).
    const double watchdog_period = serial == serial_port::usart ? 18e-3 : 4e-3;
    const unsigned watchdog_enable_bits = std::string(family) == "18F26K22" ? 2 : 1;
    return part_info{name, family, flash, eeprom, block, serial, tx, rx, rx_analog, oscillator, internal_fosc,
                     por_osccon, max_clock, watchdog_period, watchdog_enable_bits};
}

std::vector<part_info> make_table()
{
    using so = serial_port;
    using io = internal_oscillator;
    std::vector<part_info> parts;
    // 18F1220 family (DS39605): INTRC at 31 kHz after power-on (IRCF = 000).
    for (auto [name, flash] : {std::pair{"p18f1220", 4 * kib}, {"p18f1320", 8 * kib}})
        parts.push_back(part(name, "18F1220", flash, 256, 8, so::eusart, "portb1", "portb4", rb4_an6, io::intosc_8mhz,
                             0x00, 40 * mhz));
    parts.push_back(part("p18f14k22", "18F14K22", 16 * kib, 256, 16, so::eusart, "portb7", "portb5", rb5_an11,
                         io::hfintosc_16mhz_pll, 0x30, 64 * mhz));
    for (auto [name, flash] : {std::pair{"p18f2221", 4 * kib}, {"p18f2321", 8 * kib}, {"p18f4221", 4 * kib},
                               {"p18f4321", 8 * kib}})
        parts.push_back(part(name, "18F4321", flash, 256, 8, so::eusart, "portc6", "portc7", no_analog,
                             io::intosc_8mhz_pll, 0x40, 40 * mhz));
    for (auto [name, flash] : {std::pair{"p18f242", 16 * kib}, {"p18f252", 32 * kib}, {"p18f442", 16 * kib},
                               {"p18f452", 32 * kib}})
        parts.push_back(part(name, "18F452", flash, 256, 8, so::usart, "portc6", "portc7", no_analog, io::none, 0x00,
                             40 * mhz));
    for (auto [name, flash] : {std::pair{"p18f248", 16 * kib}, {"p18f258", 32 * kib}, {"p18f448", 16 * kib},
                               {"p18f458", 32 * kib}})
        parts.push_back(part(name, "18F458", flash, 256, 8, so::usart, "portc6", "portc7", no_analog, io::none, 0x00,
                             40 * mhz));
    for (auto [name, flash] : {std::pair{"p18f2420", 16 * kib}, {"p18f2520", 32 * kib}, {"p18f4420", 16 * kib},
                               {"p18f4520", 32 * kib}})
        parts.push_back(part(name, "18F4520", flash, 256, 32, so::eusart, "portc6", "portc7", no_analog,
                             io::intosc_8mhz_pll, 0x40, 40 * mhz));
    // 18F4550 family (DS39632): the CPU runs at up to 48 MHz from the 96 MHz USB PLL.
    for (auto [name, flash] : {std::pair{"p18f2455", 24 * kib}, {"p18f2550", 32 * kib}, {"p18f4455", 24 * kib},
                               {"p18f4550", 32 * kib}})
        parts.push_back(part(name, "18F4550", flash, 256, 32, so::eusart, "portc6", "portc7", no_analog,
                             io::intosc_8mhz, 0x40, 48 * mhz));
    for (auto [name, flash] : {std::pair{"p18f2525", 48 * kib}, {"p18f2620", 64 * kib}, {"p18f4620", 64 * kib}})
        parts.push_back(part(name, "18F4620", flash, 1024, 64, so::eusart, "portc6", "portc7", no_analog,
                             io::intosc_8mhz_pll, 0x40, 40 * mhz));
    parts.push_back(part("p18f26k22", "18F26K22", 64 * kib, 1024, 64, so::eusart, "portc6", "portc7", rc7_an19,
                         io::hfintosc_16mhz_pll, 0x30, 64 * mhz));
    parts.push_back(part("p18f6520", "18F6520", 32 * kib, 1024, 8, so::usart, "portc6", "portc7", no_analog, io::none,
                         0x00, 40 * mhz));
    return parts;
}

constexpr std::uint8_t scs_bits = 0x03;
constexpr std::uint8_t ircf_shift = 4;
constexpr std::uint8_t pllen = 0x40; // OSCTUNE<6>

} // namespace

const std::vector<part_info>& all_parts()
{
    static const std::vector<part_info> parts = make_table();
    return parts;
}

const part_info& find_part(const std::string& name)
{
    std::string known;
    for (const part_info& part : all_parts()) {
        if (name == part.name)
            return part;
        known += known.empty() ? "" : ", ";
        known += part.name;
    }
    throw std::runtime_error("processor " + name + " is not supported; the rig knows " + known);
}

bool selects_internal_oscillator(const part_info& part, std::uint8_t config1h)
{
    return (part.internal_fosc >> (config1h & 0x0F) & 1u) != 0;
}

double internal_oscillator_hz(const part_info& part, std::uint8_t osccon)
{
    const unsigned ircf = (osccon >> ircf_shift) & 0x07;
    // IRCF = 000 is the 31 kHz source (INTRC, LFINTOSC); each step up doubles from 125 kHz
    // (8 MHz blocks) or 250 kHz (16 MHz blocks).
    if (ircf == 0)
        return 31.25e3;
    const double top = part.oscillator == internal_oscillator::hfintosc_16mhz_pll ? 16e6 : 8e6;
    return top / static_cast<double>(1u << (7 - ircf));
}

std::optional<double> selected_clock_hz(const part_info& part, std::uint8_t config1h, std::uint8_t osccon,
                                        std::uint8_t osctune)
{
    if (!part.has_internal_oscillator())
        return std::nullopt;
    const unsigned scs = osccon & scs_bits;
    if (scs == 0x01)
        return 32768.0; // the Timer1 (secondary) oscillator's crystal
    const double block = internal_oscillator_hz(part, osccon);
    if (scs != 0)
        return block;  // SCS = 1x: the internal block straight, without the PLL
    if (!selects_internal_oscillator(part, config1h))
        return std::nullopt;
    // With the internal block as the primary clock the PLL is under software control only
    // (OSCTUNE.PLLEN), and only for its two fastest settings.
    const unsigned ircf = (osccon >> ircf_shift) & 0x07;
    const bool has_pll = part.oscillator == internal_oscillator::intosc_8mhz_pll ||
                         part.oscillator == internal_oscillator::hfintosc_16mhz_pll;
    if (has_pll && (osctune & pllen) != 0 && ircf >= 6)
        return block * 4;
    return block;
}
