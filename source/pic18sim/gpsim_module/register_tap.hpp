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
    using reset_function = std::function<void(RESET_TYPE)>;

    register_tap(_16bit_processor& cpu, unsigned address, const std::string& name, read_function read,
                 write_function write);
    ~register_tap() override;

    register_tap(const register_tap&) = delete;
    register_tap& operator=(const register_tap&) = delete;

    // gpsim's register at the address (an invalid-register object where the part has none).
    Register& replaced() { return *m_replaced; }
    // What a reset of the part does to the register. gpsim resets what its register file holds,
    // this tap in place of its own: by default the reset goes on to gpsim's register.
    void on_reset(reset_function action) { m_reset = std::move(action); }

    void put(unsigned int new_value) override;
    void put_value(unsigned int new_value) override { put(new_value); }
    unsigned int get() override { return m_read(); }
    unsigned int get_value() override { return m_read(); }
    void reset(RESET_TYPE type) override;

private:
    _16bit_processor& m_cpu;
    Register* m_replaced;
    read_function m_read;
    write_function m_write;
    reset_function m_reset;
};
