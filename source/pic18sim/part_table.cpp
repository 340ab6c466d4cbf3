#include "part_table.hpp"

#include <deque>
#include <stdexcept>
#include <string>

namespace {

// A line of the table of parts (firmware/parts.txt), clocks in MHz.
struct family_row
{
    const char* name;
    serial_port serial;
    double max_clock, xtal_max, pll_xtal_max, intosc_top; // intosc_top 0: none
    bool intosc_pll;
    const char* pll;
    std::uint8_t osccon;
};

struct part_row
{
    const char* name;
    const char* family;
    const char* model;
    std::uint32_t flash, eeprom, write_block;
    const char* tx;
    const char* rx;
    const char* rx_analog;
    unsigned pins;
    const char* tx2; // "": no second serial port
    const char* rx2;
};

constexpr family_row family_rows[] = {
#include "family_rows.inc"
};

constexpr part_row part_rows[] = {
#include "part_rows.inc"
};

constexpr double mhz = 1e6;

// RB4/AN6: ADCON1.PCFG6 clear (as at power-on) makes it analog.
constexpr analog_select rb4_an6{0xFC1, 6, false};
// RB5/AN11: ANSELH.ANS11, set at power-on.
constexpr analog_select rb5_an11{0xF7F, 3, true};
// RC7/AN19: ANSELC.ANSC7, set at power-on.
constexpr analog_select rc7_an19{0xF3A, 7, true};

analog_select rx_analog(const std::string& bit)
{
    if (bit == "PCFG6")
        return rb4_an6;
    if (bit == "ANS11")
        return rb5_an11;
    if (bit == "ANSC7")
        return rc7_an19;
    return analog_select{};
}

// gpsim's name of a pin: "portb1" for RB1.
std::string gpsim_pin(const std::string& pin)
{
    return "port" + std::string(1, static_cast<char>(pin[1] - 'A' + 'a')) + pin.substr(2);
}

internal_oscillator oscillator_of(const family_row& family)
{
    if (family.intosc_top == 0)
        return internal_oscillator::none;
    if (family.intosc_top == 16)
        return internal_oscillator::hfintosc_16mhz_pll;
    return family.intosc_pll ? internal_oscillator::intosc_8mhz_pll : internal_oscillator::intosc_8mhz;
}

const family_row& family_of(const part_row& part)
{
    for (const family_row& family : family_rows)
        if (std::string(family.name) == part.family)
            return family;
    throw std::logic_error(std::string("the table of parts has no family ") + part.family);
}

std::vector<part_info> make_table()
{
    // The names of pins and parts live as long as the program (the table is made once), each
    // where push_back put it.
    static std::deque<std::string> names;
    std::vector<part_info> parts;
    for (const part_row& row : part_rows) {
        const family_row& family = family_of(row);
        const internal_oscillator oscillator = oscillator_of(family);
        // INTIO2 and INTIO1 (or INTIO67 and INTIO7); the 18F4550 family has four, INTOSC with the
        // USB clock from EC, XT or HS.
        std::uint16_t internal_fosc = 0x0300;
        if (oscillator == internal_oscillator::none)
            internal_fosc = 0;
        else if (std::string(family.name) == "18F4550")
            internal_fosc = 0x0F00;
        // The older USART parts time their watchdog with an RC oscillator of their own (18 ms);
        // the others divide the 31 kHz INTRC by 128 (4 ms).
        const double watchdog_period = family.serial == serial_port::usart ? 18e-3 : 4e-3;
        const unsigned watchdog_enable_bits = std::string(family.name) == "18F26K22" ? 2 : 1;
        names.push_back("p" + std::string(row.name));
        const char* name = names.back().c_str();
        names.push_back(gpsim_pin(row.tx));
        const char* tx = names.back().c_str();
        names.push_back(gpsim_pin(row.rx));
        const char* rx = names.back().c_str();
        names.push_back(*row.tx2 != '\0' ? gpsim_pin(row.tx2) : "");
        const char* tx2 = names.back().c_str();
        names.push_back(*row.rx2 != '\0' ? gpsim_pin(row.rx2) : "");
        const char* rx2 = names.back().c_str();
        parts.push_back(part_info{name, family.name, row.model, row.flash, row.eeprom, row.write_block, family.serial,
                                  tx, rx, rx_analog(row.rx_analog), oscillator, internal_fosc, family.osccon,
                                  family.max_clock * mhz, watchdog_period, watchdog_enable_bits, tx2, rx2,
                                  row.pins});
    }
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
