#include "serial_port_select.hpp"

#include <gpsim/16bit-processors.h>
#include <gpsim/p18fk.h>
#include <gpsim/p18x.h>
#include <gpsim/uart.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

bool left_as_is(const char* what)
{
    const char* as_is = std::getenv("GPSIM_SECOND_PORT_AS_IS");
    return as_is != nullptr && std::strstr(as_is, what) != nullptr;
}

} // namespace

USART_MODULE& serial_port_of(_16bit_processor& cpu, const part_info& part, int port)
{
    if (port == 1)
        return cpu.usart;
    if (port != 2)
        throw std::runtime_error("a part has serial port 1 or 2, not " + std::to_string(port));
    if (!part.has_second_port())
        throw std::runtime_error(std::string(part.gpasm_name()) + " has one serial port");
    USART_MODULE* second = nullptr;
    if (auto* k22 = dynamic_cast<P18F26K22*>(&cpu))
        second = &k22->usart2;
    else if (auto* x620 = dynamic_cast<P18F6x20*>(&cpu))
        second = &x620->usart2;
    if (second == nullptr)
        throw std::runtime_error("the bridge has no model of " + cpu.name() + "'s second serial port");
    USART_MODULE& usart = *second;
    PinModule* tx = usart.txsta.getIOpin();
    const std::string model_tx = tx != nullptr ? tx->getPin().name() : "no pin";
    if (model_tx != part.tx2_pin)
        throw std::runtime_error(std::string(part.gpasm_name()) + " has TX2 on " + part.tx2_pin + ", gpsim's " +
                                 cpu.name() + " on " + model_tx + ": its second serial port is not simulated");
    if (part.serial == serial_port::eusart && !usart.IsEUSART() && !left_as_is("eusart"))
        usart.set_eusart(true);
    return usart;
}

analog_select rx_analog_of(const part_info& part, int port)
{
    // RB7 has no analog function (RD7 has, on the 40-pin parts the bridge refuses).
    return port == 1 ? part.rx_analog : analog_select{};
}
