#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The PIC18 parts the bootloader serves, with what the rig needs of each from its data sheet, from
// the table of parts (firmware/parts.txt). Used by the runner, gpsim_target and the bridge module
// inside gpsim.

enum class serial_port { usart, eusart };

// How the part's clock can come from its internal oscillator block.
enum class internal_oscillator {
    none,            // crystal, external clock or RC only
    intosc_8mhz,     // INTOSC up to 8 MHz, no PLL for the CPU
    intosc_8mhz_pll, // INTOSC up to 8 MHz; OSCTUNE.PLLEN multiplies 4 and 8 MHz by 4
    hfintosc_16mhz_pll, // HFINTOSC up to 16 MHz; OSCTUNE.PLLEN multiplies 8 and 16 MHz by 4
};

// A register bit that makes a pin analog (its digital input reads 0).
struct analog_select
{
    std::uint16_t address = 0;    // 0: the pin has no analog function
    std::uint8_t bit = 0;
    bool analog_when_set = false; // ANSELx bits; ADCON1 PCFGx bits are analog when clear
};

struct part_info
{
    const char* name;        // the part as gpsim names processors, e.g. "p18f1220"
    const char* family;      // the data sheet's family, e.g. "18F1220"
    const char* model;       // the processor gpsim runs it as
    std::uint32_t flash_bytes;
    std::uint32_t eeprom_bytes;
    std::uint32_t write_block_bytes;
    serial_port serial;
    const char* tx_pin;      // gpsim pin names
    const char* rx_pin;
    analog_select rx_analog; // how the RX pin is made analog, if it can be
    internal_oscillator oscillator;
    std::uint16_t internal_fosc; // bit n set: CONFIG1H FOSC = n selects the internal block
    std::uint8_t por_osccon; // OSCCON at power-on (IRCF: 1 MHz, or 31 kHz on the 18F1220)
    double max_clock_hz;     // the fastest clock the data sheet allows
    double watchdog_period_s; // the watchdog's time-out with its postscaler at 1:1, nominal
    unsigned watchdog_enable_bits; // WDTEN's width in CONFIG2H: 1, or 2 (off, on in sleep, SWDTEN, on)
    const char* tx2_pin;     // the second serial port's pins, gpsim's names ("": the part has one port)
    const char* rx2_pin;
    unsigned package_pins;

    const char* gpasm_name() const { return name + 1; } // "18f1220" for gpasm -p
    bool runs_as_itself() const { return std::string(model) == name; } // gpsim has a model of it
    bool has_eeadrh() const { return eeprom_bytes > 256; }
    bool has_internal_oscillator() const { return oscillator != internal_oscillator::none; }
    bool has_second_port() const { return *tx2_pin != '\0'; }
};

constexpr std::uint32_t flash_row_bytes = 64; // every part erases 64 bytes at a time
constexpr std::uint32_t config_base = 0x300000;
constexpr std::uint32_t config_bytes = 14;    // CONFIG1L-CONFIG7H
constexpr std::uint32_t eeprom_hex_base = 0xF00000;

const std::vector<part_info>& all_parts();

// The part by gpsim's processor name ("p18f1220"); an unknown name throws std::runtime_error
// with the list of known names.
const part_info& find_part(const std::string& name);

// True when the CONFIG1H oscillator field (FOSC) selects the internal oscillator block as the
// primary clock.
bool selects_internal_oscillator(const part_info& part, std::uint8_t config1h);

// The internal oscillator block's output for OSCCON's IRCF bits.
double internal_oscillator_hz(const part_info& part, std::uint8_t osccon);

// The CPU clock (Fosc) the firmware has selected with OSCCON and OSCTUNE under the given
// CONFIG1H, as the data sheet has it; nullopt while it runs from the primary oscillator on a
// crystal or external clock, whose frequency only the board knows.
std::optional<double> selected_clock_hz(const part_info& part, std::uint8_t config1h, std::uint8_t osccon,
                                        std::uint8_t osctune);
