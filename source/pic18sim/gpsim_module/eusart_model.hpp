#pragma once

#include "part_table.hpp"

#include <gpsim/ioports.h>
#include <gpsim/registers.h>

#include <cstdint>
#include <memory>
#include <vector>

class _16bit_processor;
class USART_MODULE;
class eusart_model;

// One of the EUSART's registers in gpsim's register file: reads and writes go on to gpsim's own
// register, and the model hears of each write.
class eusart_register : public sfr_register
{
public:
    eusart_register(_16bit_processor& cpu, Register& gpsim_register, eusart_model& model);

    void put(unsigned int new_value) override;
    void put_value(unsigned int new_value) override;
    unsigned int get() override;
    unsigned int get_value() override;
    void reset(RESET_TYPE type) override;

    Register& gpsim_register() { return m_gpsim; }

private:
    Register& m_gpsim;
    eusart_model& m_model;
};

// Drives the TX pin as an output whatever TRIS says (a pin control that reads "output").
class tx_output_control : public SignalControl
{
public:
    char getState() override { return '0'; }
    void release() override {}
};

// Puts right what gpsim 0.31's serial port gets wrong, as the data sheets have it:
// - A plain USART (18F242/252/442/452, 18F248/258/448/458, 18F6520) drives TX while SPEN and
//   TXEN are set, with TRISC<6> set as its data sheet asks. gpsim leaves the pin's direction to
//   TRIS there (only its EUSART takes the pin over), so firmware written for the part is never
//   heard.
// And when firmware turns the EUSART off and on again:
// - A write that changes the baud rate generator's period (SPBRG, SPBRGH, BRG16, BRGH, SYNC)
//   restarts the generator from the write, as the part does on a write to SPBRG or SPBRGH. gpsim,
//   on a write to SPBRG or SPBRGH, recomputes the generator's next edge with the period of the
//   moment but leaves the edge it has scheduled where it was. After BRG16 or BRGH changed the
//   two differ, and a byte whose start bit goes out on the scheduled edge asks for its next bit
//   at a cycle already gone by, which gpsim drops: the line stays low after the start bit, TRMT
//   stays clear, the transmitter is dead. (With the period unchanged the two agree.)
// - Clearing SPEN holds the EUSART in reset and gives the TX pin back to the port (with its TRIS
//   bit set an input, which the line's pull-up holds high). gpsim only stops the receiver, and
//   its transmitter keeps driving the pin.
// And as each frame goes out:
// - TRMT is set once the stop bit has left the shift register. gpsim sets it some 0.9 bit
//   earlier, in the stop bit, where firmware that releases an RS-485 driver on TRMT would cut its
//   own stop bit. On a board with a driver enable the bridge, which hears each frame's start on
//   the TX pin, holds TRMT clear until the frame's end (GPSIM_TRMT_AS_IS leaves gpsim's, to show
//   it).
class eusart_model
{
public:
    // usart: the port the line is on (serial_port_select.hpp).
    eusart_model(_16bit_processor& cpu, const part_info& part, USART_MODULE& usart);
    ~eusart_model();

    eusart_model(const eusart_model&) = delete;
    eusart_model& operator=(const eusart_model&) = delete;

    void write(eusart_register& target, unsigned int new_value, bool put_value);
    // A reset of the part, register by register: SPEN clear holds the port in reset as a write
    // clearing it does.
    void reset(eusart_register& target, RESET_TYPE type);
    // SPEN and TXEN: the serial port drives the TX pin.
    bool transmitter_drives_line() const;
    // A frame is on the TX pin until the cycle given: TRMT reads clear until then.
    void transmitting_until(std::uint64_t cycle);
    unsigned int read(eusart_register& target, bool value_only);

private:
    void hold_transmitter_in_reset();
    void restart_baud_clock();
    void update_tx_direction();

    _16bit_processor& m_cpu;
    const part_info& m_part;
    USART_MODULE& m_usart;
    tx_output_control m_tx_output;
    bool m_tx_forced = false;
    bool m_trmt_as_is;
    std::uint64_t m_trmt_clear_until = 0;
    std::vector<std::unique_ptr<eusart_register>> m_registers;
};
