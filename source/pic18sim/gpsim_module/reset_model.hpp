#pragma once

#include "part_table.hpp"

#include <gpsim/gpsim_classes.h>
#include <gpsim/registers.h>
#include <gpsim/trigger.h>

#include <cstdint>
#include <functional>
#include <string>

class _16bit_processor;

// What started the part, as its data sheet names the causes.
enum class reset_cause { power_up, brown_out, external, instruction, watchdog, stack_overflow, stack_underflow, other };

// The name the bridge tells the runner: "power_up", "external", ...
const char* reset_cause_name(reset_cause cause);

// RCON in place of gpsim's (which the processor keeps using for TO and PD): reads and writes go on
// to gpsim's register, and each reset of the part, whatever made it, is told to the bridge. gpsim
// resets every register of the register file with the type of the reset; this one then sets RCON
// as the data sheets have it where gpsim does not: the RESET instruction clears RI (gpsim leaves
// it set), a brown-out clears BOR and sets RI, TO and PD (gpsim leaves RCON as it was), a
// power-up reads 0x1C in the low five bits, every reset clears IPEN (gpsim: a power-up only) and
// sets SBOREN where it is enabled; the bits the part lacks read 0 (gpsim keeps what is written).
class rcon_register : public sfr_register
{
public:
    using reset_listener = std::function<void(RESET_TYPE)>;

    // sboren: the part has SBOREN and its configuration lets software turn the brown-out reset
    // on and off (BOREN<1:0> = 01); else the bit reads 0, as bit 5 does.
    rcon_register(_16bit_processor& cpu, bool sboren, reset_listener listener);
    ~rcon_register() override;

    rcon_register(const rcon_register&) = delete;
    rcon_register& operator=(const rcon_register&) = delete;

    void put(unsigned int new_value) override;
    void put_value(unsigned int new_value) override;
    unsigned int get() override;
    unsigned int get_value() override;
    void reset(RESET_TYPE type) override;

private:
    _16bit_processor& m_cpu;
    Register* m_gpsim;
    unsigned m_implemented;
    reset_listener m_listener;
};

// Resets the bridge makes happen (a power-up, the reset button, a brown-out), and the one way
// gpsim tells of every reset, its own included (the RESET instruction, the watchdog, the stack).
//
// gpsim 0.31 sets its registers to their power-on values only on a power-up: after the reset
// button, the watchdog, the RESET instruction or the stack, the serial port, INTCON, BSR, the
// table pointer, the timers' controls and the rest keep what the program left in them. The data
// sheets give them their power-on values on every reset, except the registers whose power-on
// value is unknown (ports, latches, timer counts, W, STATUS, FSRs, PRODs, ADRES, CCPR) and
// those they mark 'u' (T1CON, T3CON and RBIF but after a brown-out), which keep theirs. So the
// model puts those power-on values in the cycle after such a reset, before the first write of
// the firmware at the reset vector (the bootloader's first instruction is MOVLW, or the NOP an
// errata asks for): a program that left interrupts on or another bank selected would otherwise
// break the bootloader on gpsim, and not on the part. Where gpsim's power-on values are not the
// data sheets' (the interrupt priorities, the voltage detector, the K22 parts' analog pins) the
// model gives it theirs. Every reset also ends an interrupt routine the part was in: gpsim masks
// interrupts until RETFIE, which a routine that executes RESET never reaches.
class reset_model : public TriggerObject
{
public:
    using cause_listener = std::function<void(reset_cause)>;

    // config2l: the part's CONFIG2L (BOREN<1:0>).
    reset_model(_16bit_processor& cpu, const part_info& part, std::uint8_t config2l, cause_listener listener);

    // gpsim 0.31 halts the simulation at each reset unless told otherwise; the part runs on.
    void power_up();
    void press_reset_button();
    void brown_out();

    std::uint64_t resets() const { return m_resets; }

    void callback() override;
    void callback_print() override;

private:
    void heard(RESET_TYPE type);

    _16bit_processor& m_cpu;
    const part_info& m_part;
    cause_listener m_listener;
    rcon_register m_rcon;
    std::uint64_t m_resets = 0;
    bool m_break_pending = false;
    RESET_TYPE m_last = POR_RESET;
};
