#include "serial_pins.hpp"

#include "part_table.hpp"
#include "usart_receiver.hpp"

#include <gpsim/16bit-processors.h>
#include <gpsim/gpsim_time.h>
#include <gpsim/modules.h>

serial_pins::serial_pins(Module& module, const std::string& module_name)
    : m_tx_pin(new sensing_pin((module_name + ".tx").c_str(),
                               [this](bool high) {
                                   if (m_receiver)
                                       m_receiver->line_changed(high);
                               })),
      m_rx_pin(new driving_pin((module_name + ".rx").c_str()))
{
    module.assign_pin(1, m_tx_pin);
    module.assign_pin(2, m_rx_pin);
    module.addSymbol(m_tx_pin);
    module.addSymbol(m_rx_pin);
}

serial_pins::~serial_pins()
{
    if (m_receiver)
        get_cycles().clear_break(m_receiver.get());
    if (m_driver)
        get_cycles().clear_break(m_driver.get());
}

void serial_pins::connect(_16bit_processor& cpu, const analog_select& rx_analog, const bit_clock& clock,
                          const bit_error_settings& to_part, const bit_error_settings& to_host,
                          frame_listener& listener, std::function<bool()> transmitter_drives_line,
                          usart_receiver* part_receiver)
{
    m_cpu = &cpu;
    m_rx_analog = rx_analog;
    m_part_receiver = part_receiver;
    m_receiver = std::make_unique<tx_line_receiver>(clock, to_host, listener, std::move(transmitter_drives_line));
    m_driver = std::make_unique<rx_line_driver>(clock, to_part, [this](bool high) {
        m_rx_level = high;
        drive_rx();
    });
    const analog_select& analog = m_rx_analog;
    if (analog.address != 0) {
        Register& watched = *cpu.registers[analog.address];
        m_rx_analog_tap = std::make_unique<register_tap>(
            cpu, analog.address, watched.name(), [&watched] { return watched.get_value(); },
            [this, &watched](unsigned value) {
                watched.put(value);
                drive_rx();
            });
        m_rx_analog_tap->on_reset([this, &watched](RESET_TYPE type) {
            watched.reset(type);
            drive_rx();
        });
    }
    drive_rx();
}

void serial_pins::start()
{
    m_receiver->start(m_tx_pin->getDrivenState());
}

bool serial_pins::rx_pin_analog() const
{
    const analog_select& analog = m_rx_analog;
    if (analog.address == 0)
        return false;
    const bool set = (m_cpu->registers[analog.address]->get_value() >> analog.bit & 1u) != 0;
    return set == analog.analog_when_set;
}

void serial_pins::drive_rx()
{
    // The part's digital input, which its receiver sees too.
    const bool level = m_rx_level && !rx_pin_analog();
    m_rx_pin->drive(level);
    if (m_part_receiver)
        m_part_receiver->line_changed(level);
}
