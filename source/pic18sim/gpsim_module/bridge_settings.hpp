#pragma once

#include "bit_errors.hpp"
#include "xmodem_watch.hpp"

#include <gpsim/value.h>

#include <functional>
#include <string>
#include <vector>

class gpsimObject;

// A Boolean attribute that does something when set to true (gpsim's command line has no other
// way to call into a module).
class action_attribute : public Boolean
{
public:
    action_attribute(const char* name, const char* description, std::function<void()> action);
    void set(bool value) override;
    void set(Value* value) override;
    void set(const char* text, int length) override;

private:
    void run_if_set();
    std::function<void()> m_action;
};

// What the bridge's attributes say, read and checked once as it connects.
struct bridge_settings
{
    std::string link;
    double baud = 114943;
    bool paced = false;
    bool wait_for_host = true;
    std::string stats_path;
    std::string dump_directory;
    bit_error_settings to_part;
    bit_error_settings to_host;
    double time_limit = 0;
    std::string config_image; // 14 bytes
    std::string eeprom_image; // path of the data EEPROM's content
    wire_fault_plan faults;
    double idle_limit = 0;        // host seconds without a byte from the host (0: never)
    double program_seconds = -1;  // the part's seconds after the EOT's ACK (negative: never)
    bool events = false;          // tell the runner what happens on the line
    bool block_events = false;    // and each block's answer among it
    bool reset_on_open = false;   // the part runs from the start; each host that opens the
                                  // line resets it (MCLR)
    bool follow_host_rate = false; // time the host's end of the wire at the rate the host set
                                   // on the pseudo-terminal when it is off the line's by more
                                   // than a receiver tolerates
    bool stay_on = false;         // one transfer after another, each told as it ends
    std::string part;             // as the table of parts names it; empty: the processor itself
    int uart = 1;                 // the part's serial port the line is on
    std::string led;              // the LED on pin "led": lit "high" or "low"; empty: none
    std::string rs485;            // the driver enable on pin "de": active "high" or "low"; empty: none
};

// The bridge's gpsim attributes: how a gpsim script sets it up, and its three actions.
class bridge_attributes
{
public:
    bridge_attributes(std::function<void()> connect, std::function<void()> finish, std::function<void()> dump);

    bridge_attributes(const bridge_attributes&) = delete;
    bridge_attributes& operator=(const bridge_attributes&) = delete;

    // Every attribute, for the module's symbol table.
    std::vector<gpsimObject*> all();
    // Throws std::runtime_error naming the attribute that is wrong (module_name.attribute).
    bridge_settings read(const std::string& module_name);
    // Read on its own, before everything else, so that whatever goes wrong reaches the runner.
    int control_fd();

private:
    Integer m_baud;
    String m_link;
    Boolean m_paced;
    Boolean m_wait;
    Integer m_control;
    String m_stats;
    String m_dump_directory;
    Float m_error_rate;
    Float m_burst_rate;
    Integer m_burst_length;
    Integer m_seed;
    String m_direction;
    Float m_time_limit;
    String m_config;
    String m_eeprom;
    String m_faults;
    Float m_idle_limit;
    Float m_program_seconds;
    Boolean m_events;
    Boolean m_block_events;
    String m_on_open;
    String m_part;
    Boolean m_follow_host_rate;
    Boolean m_stay_on;
    Integer m_uart;
    String m_led;
    String m_rs485;
    action_attribute m_connect;
    action_attribute m_finish;
    action_attribute m_dump;
};
