#include "register_tap.hpp"

#include <gpsim/16bit-processors.h>

register_tap::register_tap(_16bit_processor& cpu, unsigned address, const std::string& name, read_function read,
                           write_function write)
    : sfr_register(&cpu, name.c_str(), "pty bridge register"), m_cpu(cpu), m_replaced(cpu.registers[address]),
      m_read(std::move(read)), m_write(std::move(write))
{
    this->address = address;
    value.put(m_read());
    cpu.registers[address] = this;
}

register_tap::~register_tap()
{
    m_cpu.registers[address] = m_replaced;
}

void register_tap::put(unsigned int new_value)
{
    m_write(new_value);
    // What gpsim's own views of the register file (its CLI, traces) show.
    value.put(m_read());
}

void register_tap::reset(RESET_TYPE type)
{
    if (m_reset)
        m_reset(type);
    else
        m_replaced->reset(type);
    value.put(m_read());
}
