#pragma once

#include <gpsim/registers.h>

#include <functional>
#include <string>

class _16bit_processor;

// A register the bridge puts in place of gpsim's at one address of the register file (or where
// gpsim has none): its owner decides what reads and writes do. The destructor puts gpsim's back.
class register_tap : public sfr_register
{
public:
    using read_function = std::function<unsigned()>;
    using write_function = std::function<void(unsigned)>;

    register_tap(_16bit_processor& cpu, unsigned address, const std::string& name, read_function read,
                 write_function write);
    ~register_tap() override;

    register_tap(const register_tap&) = delete;
    register_tap& operator=(const register_tap&) = delete;

    // gpsim's register at the address (an invalid-register object where the part has none).
    Register& replaced() { return *m_replaced; }

    void put(unsigned int new_value) override;
    void put_value(unsigned int new_value) override { put(new_value); }
    unsigned int get() override { return m_read(); }
    unsigned int get_value() override { return m_read(); }

private:
    _16bit_processor& m_cpu;
    Register* m_replaced;
    read_function m_read;
    write_function m_write;
};
