#pragma once

#include "bit_errors.hpp"
#include "part_table.hpp"
#include "register_tap.hpp"
#include "serial_wire.hpp"

#include <functional>
#include <memory>
#include <string>

class Module;
class _16bit_processor;
class usart_receiver;

// The bridge's two pins on the part's serial port, at bit level: "NAME.tx" hears the part's TX
// pin (package pin 1), "NAME.rx" drives its RX pin (package pin 2).
class serial_pins
{
public:
    // Adds the pins to the module's package (pins 1 and 2) and symbol table.
    serial_pins(Module& module, const std::string& module_name);
    ~serial_pins();

    serial_pins(const serial_pins&) = delete;
    serial_pins& operator=(const serial_pins&) = delete;

    // part_receiver: the part's receiver model, which sees what the part's RX input sees (none
    // leaves gpsim's). transmitter_drives_line: whether the part's transmitter has the TX pin.
    // rx_analog: how the RX pin is made analog, if it can be.
    void connect(_16bit_processor& cpu, const analog_select& rx_analog, const bit_clock& clock, const bit_error_settings& to_part,
                 const bit_error_settings& to_host, frame_listener& listener,
                 std::function<bool()> transmitter_drives_line, usart_receiver* part_receiver);
    // The part runs: what its TX pin does from now on is heard.
    void start();
    bool connected() const { return m_receiver && m_driver; }
    tx_line_receiver& from_part() { return *m_receiver; }
    rx_line_driver& to_part() { return *m_driver; }
    const tx_line_receiver& from_part() const { return *m_receiver; }
    const rx_line_driver& to_part() const { return *m_driver; }

private:
    bool rx_pin_analog() const;
    void drive_rx();

    sensing_pin* m_tx_pin;
    driving_pin* m_rx_pin;
    _16bit_processor* m_cpu = nullptr;
    analog_select m_rx_analog;
    usart_receiver* m_part_receiver = nullptr;
    std::unique_ptr<tx_line_receiver> m_receiver;
    std::unique_ptr<rx_line_driver> m_driver;
    // The register that makes the RX pin analog, watched: while it is analog the part's
    // digital input reads 0 whatever the line does. gpsim's EUSART on the 18F1220 and the
    // 18F26K22 goes on receiving the line.
    std::unique_ptr<register_tap> m_rx_analog_tap;
    bool m_rx_level = true;
};
