#include "reset_model.hpp"

#include "eusart_model.hpp"
#include "register_tap.hpp"
#include "usart_receiver.hpp"

#include <gpsim/16bit-processors.h>
#include <gpsim/gpsim_time.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr unsigned rcon_address = 0xFD0;
constexpr unsigned not_bor = 0x01;
constexpr unsigned not_por = 0x02;
constexpr unsigned not_pd = 0x04;
constexpr unsigned not_to = 0x08;
constexpr unsigned not_ri = 0x10;
constexpr unsigned status_bits = not_ri | not_to | not_pd | not_por | not_bor;
constexpr unsigned ipen = 0x80;
constexpr unsigned sboren = 0x40;
constexpr unsigned first_sfr = 0xF38; // the 18F26K22's; below a part's first, gpsim has RAM

// SBOREN (RCON<6>): the families after the 18F452's have it, but for the 18F1220's and the
// 18F6520's.
bool has_sboren(const part_info& part)
{
    const std::string family = part.family;
    return family != "18F1220" && family != "18F452" && family != "18F458" && family != "18F6520";
}

bool older_family(const part_info& part)
{
    const std::string family = part.family;
    return family == "18F452" || family == "18F458";
}

// Registers a reset other than a power-up leaves as they are on the part (their power-on value is
// unknown, or the data sheet's 'u'), those whose reset the processor or a model of the bridge
// makes itself, and those a write would make act (send a byte, move a pointer, change memory):
// gpsim names.
bool keeps_its_value(const std::string& name, const part_info& part, bool brown_out)
{
    static const char* const prefixes[] = {"port", "lat", "tmr1", "tmr3", "indf", "postinc", "postdec", "preinc",
                                           "plusw", "fsr", "prod", "rcreg", "sspbuf", "adres", "ccpr", "tos",
                                           "stkptr", "rcon", "status", "eecon", "osccon", "osctune"};
    static const char* const names[] = {"W", "wreg", "tmr0l", "pcl"};
    for (const char* kept : names)
        if (name == kept)
            return true;
    // Timer1's and Timer3's controls, but for a brown-out: the Timer1 oscillator may be clocking
    // the part.
    if (!brown_out && (name == "t1con" || name == "t3con"))
        return true;
    for (const char* prefix : prefixes)
        if (name.rfind(prefix, 0) == 0)
            return true;
    // The 18F452's and 18F458's data sheets leave the EEPROM's address and data; the later
    // families' clear them.
    return older_family(part) && (name.rfind("eeadr", 0) == 0 || name.rfind("eedata", 0) == 0);
}

// Bits a reset other than a power-up leaves in a register the model otherwise sets: RBIF, which
// follows PORTB's pins (the 18F6520's data sheet clears it on every reset).
unsigned kept_bits(const std::string& name, const part_info& part)
{
    return name == "intcon" && std::string(part.family) != "18F6520" ? 0x01 : 0x00;
}

// The data sheets' power-on values where gpsim's differ: every interrupt is of high priority,
// the low-voltage detector's limit is 0101 (the K22 parts: 0000), the K22 parts' analog pins
// are analog (gpsim gives them so when it starts, and clears them at a power-on reset), and the
// 18F26K22's second EUSART reads its receiver idle (RCIDL).
std::vector<std::pair<const char*, unsigned>> power_on_values(const part_info& part)
{
    const std::string family = part.family;
    // The 18F6520's PSPIP alone powers up clear.
    std::vector<std::pair<const char*, unsigned>> values = {
        {"ipr1", family == "18F6520" ? 0x7F : 0xFF}, {"ipr2", 0xFF}, {"ipr3", 0xFF}};
    if (family == "18F26K22") {
        values.insert(values.end(), {{"ansela", 0x2F}, {"anselb", 0x3F}, {"anselc", 0xFC}, {"baudcon2", 0x40}});
    }
    else if (family == "18F14K22") {
        values.insert(values.end(), {{"ansel", 0xFF}, {"anselh", 0x0F}});
    }
    else {
        values.insert(values.end(), {{"lvdcon", 0x05}, {"hlvdcon", 0x05}});
    }
    return values;
}

// gpsim's own register behind the ones the bridge puts in front of it.
Register& innermost(Register& r)
{
    if (auto* receiver = dynamic_cast<receiver_register*>(&r))
        return innermost(receiver->inner());
    if (auto* eusart = dynamic_cast<eusart_register*>(&r))
        return innermost(eusart->gpsim_register());
    if (auto* tap = dynamic_cast<register_tap*>(&r))
        return innermost(tap->replaced());
    return r;
}

} // namespace

const char* reset_cause_name(reset_cause cause)
{
    switch (cause) {
    case reset_cause::power_up: return "power_up";
    case reset_cause::brown_out: return "brown_out";
    case reset_cause::external: return "external";
    case reset_cause::instruction: return "instruction";
    case reset_cause::watchdog: return "watchdog";
    case reset_cause::stack_overflow: return "stack_overflow";
    case reset_cause::stack_underflow: return "stack_underflow";
    case reset_cause::other: break;
    }
    return "other";
}

rcon_register::rcon_register(_16bit_processor& cpu, bool sboren_enabled, reset_listener listener)
    : sfr_register(&cpu, "rcon", "pty bridge RCON"), m_cpu(cpu), m_gpsim(cpu.registers[rcon_address]),
      m_implemented(ipen | (sboren_enabled ? sboren : 0) | status_bits), m_listener(std::move(listener))
{
    if (m_gpsim == nullptr || m_gpsim->name() != "rcon")
        throw std::runtime_error("gpsim's RCON is not where the data sheet has it");
    address = rcon_address;
    value.put(m_gpsim->get_value());
    cpu.registers[rcon_address] = this;
}

rcon_register::~rcon_register()
{
    m_cpu.registers[rcon_address] = m_gpsim;
}

void rcon_register::put(unsigned int new_value)
{
    m_gpsim->put(new_value & m_implemented);
    value.put(m_gpsim->get_value());
}

void rcon_register::put_value(unsigned int new_value)
{
    m_gpsim->put_value(new_value & m_implemented);
    value.put(m_gpsim->get_value());
}

unsigned int rcon_register::get()
{
    return m_gpsim->get();
}

unsigned int rcon_register::get_value()
{
    return m_gpsim->get_value();
}

void rcon_register::reset(RESET_TYPE type)
{
    m_gpsim->reset(type);
    // Every reset turns interrupt priorities off (gpsim clears IPEN on a power-up only) and, where
    // software may turn the brown-out reset off, on.
    const unsigned now = ((m_gpsim->get_value() & ~ipen) | sboren) & m_implemented;
    switch (type) {
    case POR_RESET: m_gpsim->put_value((now & ~status_bits) | not_ri | not_to | not_pd); break;
    case BOD_RESET: m_gpsim->put_value(((now & ~not_bor) | not_ri | not_to | not_pd)); break;
    case SOFT_RESET: m_gpsim->put_value(now & ~not_ri); break;
    default: m_gpsim->put_value(now); break;
    }
    value.put(m_gpsim->get_value());
    m_listener(type);
}

reset_model::reset_model(_16bit_processor& cpu, const part_info& part, std::uint8_t config2l,
                         cause_listener listener)
    : m_cpu(cpu), m_part(part), m_listener(std::move(listener)),
      m_rcon(cpu, has_sboren(part) && ((config2l >> 1) & 0x03) == 0x01, [this](RESET_TYPE type) { heard(type); })
{
    m_cpu.setBreakOnReset(false);
    for (const auto& [name, value] : power_on_values(part)) {
        for (unsigned address = first_sfr; address < m_cpu.register_memory_size(); ++address) {
            Register* r = m_cpu.registers[address];
            if (r != nullptr && r->isa() == Register::SFR_REGISTER && r->name() == name) {
                innermost(*r).por_value = RegisterValue(value, 0);
                r->put_value(value);
            }
        }
    }
}

void reset_model::power_up()
{
    m_cpu.reset(POR_RESET);
}

void reset_model::press_reset_button()
{
    // gpsim's MCLR_RESET holds the part at address 0 until another reset, and its MCLR pin
    // runs the reset vector twice (at each edge); IO_RESET restarts the part once with RCON
    // untouched, which is what the button does.
    m_cpu.reset(IO_RESET);
}

void reset_model::brown_out()
{
    // gpsim restarts the part on BOD_RESET with RCON as it was; rcon_register sets it.
    m_cpu.reset(BOD_RESET);
}

void reset_model::callback()
{
    m_break_pending = false;
    for (unsigned address = first_sfr; address < m_cpu.register_memory_size(); ++address) {
        Register* r = m_cpu.registers[address];
        if (r == nullptr || r->isa() != Register::SFR_REGISTER || keeps_its_value(r->name(), m_part, m_last == BOD_RESET))
            continue;
        // TXREG reads 0 after every reset; a write would send it.
        if (r->name().rfind("txreg", 0) == 0) {
            innermost(*r).value.put(0);
            continue;
        }
        const unsigned kept = kept_bits(r->name(), m_part);
        const unsigned value = (innermost(*r).por_value.get() & 0xFF & ~kept) | (r->get_value() & kept);
        if (r->get_value() != value)
            r->put_value(value);
    }
}

void reset_model::callback_print()
{
    std::printf("pty bridge: registers' values after a reset\n");
}

void reset_model::heard(RESET_TYPE type)
{
    ++m_resets;
    m_last = type;
    // gpsim masks interrupts from the moment it takes one until RETFIE; a reset inside an
    // interrupt routine would leave them masked, in this program and the next, until gpsim
    // starts again. The part's reset ends the routine with everything else.
    m_cpu.intcon.in_interrupt = false;
    if (type != POR_RESET && !m_break_pending) {
        m_break_pending = true;
        get_cycles().set_break(get_cycles().get() + 1, this);
    }
    reset_cause cause = reset_cause::other;
    switch (type) {
    case POR_RESET: cause = reset_cause::power_up; break;
    case BOD_RESET: cause = reset_cause::brown_out; break;
    case IO_RESET:
    case MCLR_RESET: cause = reset_cause::external; break;
    case SOFT_RESET: cause = reset_cause::instruction; break;
    case WDT_RESET: cause = reset_cause::watchdog; break;
    case STKOVF_RESET: cause = reset_cause::stack_overflow; break;
    case STKUNF_RESET: cause = reset_cause::stack_underflow; break;
    default: break;
    }
    m_listener(cause);
}
