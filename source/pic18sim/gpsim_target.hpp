#pragma once

#include "part_table.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

enum class error_direction { both, to_part, to_host };

// What the runner can do to the part while it runs: power it up again (off and on, its memory
// kept), press its reset button (MCLR), or brown it out.
enum class reset_kind { power_up, external, brown_out };

struct gpsim_target_options
{
    std::string processor = "p18f4620";      // gpsim's name of any part in part_table.hpp
    double clock_hz = 40000000;               // Fosc, after any PLL: gpsim's "frequency"
    std::string link;                         // symbolic link to make to the pseudo-terminal
    std::vector<std::string> hex_files;       // merged in order, a later file winning
    std::string from_dump;                    // or: start from the dump files in this directory
    double baud = 114943;                     // the line's rate (BRG16=1, BRGH=1, SPBRG=86 at 40 MHz)
    int uart = 1;                             // the part's serial port the line is on (2: its second)
    std::string led_pin;                      // gpsim's name of a pin with an LED ("portb0"); empty: none
    bool led_active_low = false;              // it lights at a low level
    std::string rs485_pin;                    // gpsim's name of an RS-485 driver enable's pin; empty: none
    bool rs485_active_low = false;            // the driver is on at a low level
    bool paced = false;                       // simulated time never ahead of the wall clock
                                              // (nor more than 1 ms behind it)
    bool wait_for_host = true;                // hold the part until the host opens the link
    bool reset_on_open = false;               // or: run it from the start, and reset it (MCLR)
                                              // each time a host opens the link
    bool follow_host_rate = false;            // time the host's end at the rate it set on the
                                              // pseudo-terminal when that is over 2.5 % off baud
    double bit_error_rate = 0;
    double burst_rate = 0;
    unsigned burst_length = 8;
    std::uint64_t error_seed = 1;
    error_direction errors_to = error_direction::both;
    std::string stats_file;                   // log of the part's answer times
    std::string dump_dir;                     // where dumps go; required by power_cycle()
    std::chrono::seconds time_limit{300};     // host time after which gpsim stops by itself (0: never)
    double idle_limit_s = 0;                  // host seconds without a byte from the host (0: never)
    std::string faults;                       // on the wire (xmodem_watch.hpp's parse_wire_faults)
    double program_seconds = -1;              // stop this long after the EOT's ACK (negative: never)
    bool stay_on = false;                     // follow one transfer after another ("transfer ..."
                                              // as each ends) and tell what the application says
                                              // between them
    // Called with each line of the bridge's that tells what happened on the line ("fault ...",
    // "block ...", "ended", "said ...", "host_left", "reset CAUSE US", "first_byte US HH",
    // "application US", "host_rate BAUD off|within", "led on|off US", with stay_on "transfer ended|reset|host_left
    // COUNTS"), as it comes.
    std::function<void(const std::string&)> on_event;
    bool block_events = false;                // on_event hears each block and its answer too
    std::string gpsim_program;                // empty: gpsim from PATH
    std::string bridge_module;                // empty: the pty_bridge module built with this
};

// gpsim's path as the shell would find it; empty when it is not installed.
std::string find_gpsim();

// What the bridge counted, from its "report" line (names as there: bytes_to_part,
// bytes_to_host, to_part_bits_flipped, flash_writes, ...) and why it stopped.
struct gpsim_report
{
    std::string reason;
    std::map<std::string, std::int64_t> counts;

    std::int64_t count(const std::string& name) const;
};

// gpsim running a PIC18 at the given clock from a given memory content, its serial port on a
// pseudo-terminal through the pty_bridge module. Construction returns once the link exists and the part waits
// for the host; the destructor stops it (dump, gpsim ended, link removed) if that has not been
// done yet, and kills gpsim if it does not end in time.
class gpsim_target
{
public:
    explicit gpsim_target(gpsim_target_options options);
    ~gpsim_target();

    gpsim_target(const gpsim_target&) = delete;
    gpsim_target& operator=(const gpsim_target&) = delete;

    const std::string& link() const { return m_options.link; }
    const std::string& terminal() const { return m_terminal; }
    const gpsim_target_options& options() const { return m_options; }
    const part_info& part() const { return *m_part; }
    bool running() const { return m_pid > 0; }

    // Lets the part run without waiting for the host to open the link.
    void start_now();
    // Resets the part as it runs; returns once it is done, true. A part still waiting for the
    // host starts instead: false. Its memory stays as it is; the link, and a host on it, too.
    bool reset(reset_kind kind);
    // Writes program.bin, eeprom.bin and config.bin into dump_dir and returns once they are there.
    void dump();
    // Dumps, ends gpsim and removes the link; returns the bridge's counts.
    gpsim_report stop();
    // Waits up to the timeout for the bridge to stop by itself (time limit reached, gpsim
    // halted by a fault in the firmware); then ends gpsim like stop() and returns the counts.
    std::optional<gpsim_report> wait_stopped(std::chrono::milliseconds timeout);
    // Power off and on: stop (with its dump), then a new gpsim from that dump, waiting for the
    // host again. Some 0.15 s here, 0.25 s with a full program memory.
    gpsim_report power_cycle();
    // gpsim's own output so far (for messages when a test fails).
    std::string gpsim_output() const;

private:
    void launch();
    void write_script(const std::string& hex_path, const std::string& eeprom_path, const std::string& config,
                      const std::string& script_path) const;
    std::string await(const std::string& wanted, std::chrono::steady_clock::time_point deadline);
    std::optional<std::string> next_line(std::chrono::steady_clock::time_point deadline);
    void pass_on(const std::string& line) const;
    gpsim_report finish_stop(const std::string& reason);
    void send(const std::string& command);
    void end_process(std::chrono::milliseconds grace);
    void remove_link() const;

    gpsim_target_options m_options;
    const part_info* m_part = nullptr;
    std::string m_work_dir;
    std::string m_terminal;
    std::string m_pending;
    std::string m_last_report;
    pid_t m_pid = -1;
    int m_control = -1;
};

// Reads a dump file the bridge wrote (dump_files in memory_dump.hpp names them).
std::vector<std::uint8_t> read_dump_file(const std::string& dump_dir, const std::string& name);
