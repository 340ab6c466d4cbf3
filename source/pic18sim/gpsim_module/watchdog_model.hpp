#pragma once

#include "part_table.hpp"
#include "register_tap.hpp"

#include <cstdint>
#include <memory>

class _16bit_processor;

// The watchdog as the part's data sheet times and enables it, where gpsim 0.31 does not: it gives
// every part an 18 ms period (4 ms on most), and on the 18F26K22 reads the postscaler from the
// wrong bits of CONFIG2H and lets SWDTEN start the watchdog under WDTEN = OFF, where the part
// ignores SWDTEN unless WDTEN = SWON.
class watchdog_model
{
public:
    // config2h: CONFIG2H as loaded.
    watchdog_model(_16bit_processor& cpu, const part_info& part, std::uint8_t config2h);

private:
    std::unique_ptr<register_tap> m_wdtcon;
};
