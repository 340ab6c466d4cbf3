#include "watchdog_model.hpp"

#include <gpsim/16bit-processors.h>

namespace {

constexpr unsigned wdtcon_address = 0xFD1;
constexpr unsigned swdten = 0x01;

} // namespace

watchdog_model::watchdog_model(_16bit_processor& cpu, const part_info& part, std::uint8_t config2h)
{
    cpu.wdt.set_timeout(part.watchdog_period_s);
    if (part.watchdog_enable_bits == 2) {
        // CONFIG2H: WDTPS<3:0> in bits 5-2, WDTEN<1:0> in bits 1-0 (00 off, 10 SWDTEN decides).
        cpu.wdt.set_postscale((config2h >> 2) & 0x0F);
        if ((config2h & 0x03) == 0) {
            Register& gpsim_wdtcon = *cpu.registers[wdtcon_address];
            m_wdtcon = std::make_unique<register_tap>(
                cpu, wdtcon_address, gpsim_wdtcon.name(), [&gpsim_wdtcon] { return gpsim_wdtcon.get_value(); },
                [&gpsim_wdtcon](unsigned value) { gpsim_wdtcon.put(value & ~swdten); });
        }
    }
    cpu.wdt.update();
}
