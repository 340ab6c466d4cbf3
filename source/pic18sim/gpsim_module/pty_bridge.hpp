#pragma once

#include "bit_errors.hpp"
#include "eusart_model.hpp"
#include "flash_model.hpp"
#include "oscillator_model.hpp"
#include "part_table.hpp"
#include "pty_link.hpp"
#include "reset_model.hpp"
#include "serial_wire.hpp"
#include "usart_receiver.hpp"
#include "watchdog_model.hpp"
#include "xmodem_watch.hpp"

#include <gpsim/modules.h>
#include <gpsim/trigger.h>
#include <gpsim/value.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class _16bit_processor;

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

// The gpsim module "pty_bridge": connects the part's serial port pins (pin "tx" to its TX pin,
// pin "rx" to its RX pin, as part_table.hpp names them) to a pseudo-terminal at bit level,
// replaces gpsim's flash and data EEPROM model (flash_model.hpp), puts its EUSART right where
// firmware turns it off and on (eusart_model.hpp), takes its oscillator registers
// (oscillator_model.hpp) and writes memory dumps and a log of the part's answer times. It follows
// the XMODEM transfer on the wire and makes faults there (xmodem_watch.hpp). It keeps the part
// running through every kind of reset and tells each one (reset_model.hpp); it can power the part
// up, press its reset button and brown it out, and opening the line can reset it as the
// auto-reset circuit of a USB serial adapter does (DTR through a capacitor to MCLR). Set up with
// attributes, then "NAME.connect = true" before "run" (makes the link, waits for the host) and
// "NAME.finish = true" after it (the last dump and the report, then gpsim ends);
// "NAME.dump = true" dumps in between. A runner steers it over a socket given as control_fd
// (lines "start", "dump", "stop", "reset power_up|external|brown_out" in; "waiting PATH",
// "running", "dumped", "reset_done", "error TEXT", "report KEY=VALUE ...", "stopped REASON" out,
// and as they happen "fault TEXT", "block TEXT", "ended" once the EOT is acknowledged, "said HEX"
// for what the part sends after that, "host_left" when the host closes the line, "reset CAUSE US"
// for each reset (the part's microseconds since it started), "first_byte US HH" for the first
// byte the part sends after it and "application US" when the part first runs from 0x200 after
// it (microseconds after the reset), once "events" is set).
class pty_bridge : public Module, public TriggerObject, public frame_listener
{
public:
    // Paced, the part's time never runs ahead of the wall clock, and after gpsim fell behind it
    // catches up this much at most (seconds).
    static constexpr double catch_up_limit = 0.001;
    // What the host writes reaches the line this long (seconds of the part's time) after the
    // part started at the earliest. No real host writes sooner after its open (a USB adapter
    // sends in 1 ms frames), and the part sets its serial port up in a few microseconds: a byte
    // on the line before that would be lost, as on a board.
    static constexpr double first_byte_delay = 0.001;
    // After a reset, while the host that has the line open has sent nothing since, the part
    // runs in real time for this long (seconds of its time): the bootloader's power-up window
    // lasts 63 ms, and an uploader already waiting must see it last as long as on a board. It
    // covers the second "C" of a longer window too, a second after the first: an uploader the
    // machine kept busy past the first still answers in time, as it would on a board.
    static constexpr double real_time_after_reset = 1.5;
    // The reset a host makes as it opens the line comes no sooner than this (seconds of the
    // part's time) after the reset before: one within the power-up would be taken for part of
    // it (POR still clear), as a board's power-up timer would absorb it. Until it comes, what
    // the part sends does not reach the host: MCLR is on its way down.
    static constexpr double open_reset_hold_off = 0.002;
    // A board that powers up as the host opens the line does so this long (host time) after the
    // open, by when an uploader has set its line up.
    static constexpr std::chrono::milliseconds host_settling{20};
    static constexpr unsigned application_start = 0x200;

    explicit pty_bridge(const char* name);
    ~pty_bridge() override;

    static Module* construct(const char* name);

    void callback() override;
    void callback_print() override;
    void frame_started(std::uint64_t cycle) override;
    void frame_received(const received_frame& frame) override;

private:
    struct settings
    {
        std::string link;
        double baud = 114943;
        bool paced = false;
        bool wait_for_host = true;
        int control_fd = -1;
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
        bool stay_on = false;         // one transfer after another (see above)
    };
    // Further off than this, one end's receiver misreads the other's bytes (a UART samples each
    // bit in its middle: at the stop bit, 10 bits in, 5 % of drift in all between the two).
    static constexpr double rate_tolerance = 0.025;

    std::vector<gpsimObject*> attributes();
    settings read_settings();
    void connect();
    void finish();
    void dump_on_request();
    void wait_for_host();
    void pace();
    void service(std::chrono::microseconds timeout);
    void release_to_part();
    void hang_up();
    void host_gone();
    void tell_said();
    void tell_transfer(const std::string& end);
    void start_next_transfer();
    void make_reset(const std::string& kind);
    void reset_heard(reset_cause cause);
    void watch_application_start();
    void follow_host_rate();
    void tell_host_rate();
    bool real_time_now() const;
    void read_control();
    void handle_command(const std::string& command);
    void request_stop(const std::string& reason);
    void check_time_limit();
    void flush_to_host();
    void stop(const std::string& reason);
    void write_dump();
    void account_clock();
    void drive_rx();
    bool rx_pin_analog() const;
    std::string report() const;
    void tell(const std::string& message);
    void tell_event(const std::string& message);
    double simulated_seconds() const;
    double seconds_since_reset() const;
    double host_seconds() const;

    Integer m_baud_attribute;
    String m_link_attribute;
    Boolean m_paced_attribute;
    Boolean m_wait_attribute;
    Integer m_control_attribute;
    String m_stats_attribute;
    String m_dump_attribute;
    Float m_error_rate_attribute;
    Float m_burst_rate_attribute;
    Integer m_burst_length_attribute;
    Integer m_seed_attribute;
    String m_direction_attribute;
    Float m_time_limit_attribute;
    String m_config_attribute;
    String m_eeprom_attribute;
    String m_faults_attribute;
    Float m_idle_limit_attribute;
    Float m_program_seconds_attribute;
    Boolean m_events_attribute;
    Boolean m_block_events_attribute;
    String m_on_open_attribute;
    String m_part_attribute;
    Boolean m_follow_host_rate_attribute;
    Boolean m_stay_on_attribute;
    action_attribute m_connect_action;
    action_attribute m_finish_action;
    action_attribute m_dump_action;

    settings m_settings;
    _16bit_processor* m_cpu = nullptr;
    const part_info* m_part = nullptr;
    std::unique_ptr<bit_clock> m_clock;
    std::unique_ptr<tx_line_receiver> m_receiver;
    std::unique_ptr<rx_line_driver> m_driver;
    sensing_pin* m_tx_pin = nullptr;
    driving_pin* m_rx_pin = nullptr;
    std::unique_ptr<flash_model> m_flash;
    std::unique_ptr<eusart_model> m_eusart;
    std::unique_ptr<usart_receiver> m_part_receiver; // in front of m_eusart's registers: goes first
    std::unique_ptr<oscillator_model> m_oscillator;
    std::unique_ptr<reset_model> m_resets;
    std::unique_ptr<watchdog_model> m_watchdog;
    // The register that makes the RX pin analog, watched: while it is analog the part's
    // digital input reads 0 whatever the line does. gpsim's EUSART on the 18F1220 and the
    // 18F26K22 goes on receiving the line.
    std::unique_ptr<register_tap> m_rx_analog_tap;
    bool m_rx_level = true;
    std::vector<std::uint8_t> m_eeprom_image;
    std::unique_ptr<pty_link> m_link;
    std::FILE* m_stats = nullptr;
    std::string m_control_input;
    std::vector<std::uint8_t> m_to_host;
    std::vector<std::uint8_t> m_held_for_part; // until first_byte_delay has passed
    std::unique_ptr<xmodem_watch> m_watch;
    std::uint64_t m_delivered_at_frame_start = 0; // the host's bytes the part had when it began its latest
    double m_ended_at = -1;                       // the part's time of the EOT's ACK
    std::chrono::steady_clock::time_point m_last_arrival; // the idle limit counts from here

    bool m_connected = false;
    bool m_failed = false;
    bool m_stop_requested = false;
    bool m_start_requested = false;
    bool m_waiting = false;
    std::string m_stop_reason;
    bool m_stopped = false;
    bool m_host_present = false;
    std::uint64_t m_poll_cycles = 1;
    std::uint64_t m_start_cycle = 0;
    std::uint64_t m_reset_cycle = 0;        // the part's last reset (or its start)
    std::string m_reset_requested;          // by the runner, made at the next poll
    bool m_awaiting_first_byte = false;     // since the last reset
    bool m_awaiting_application = false;
    bool m_program_told = false;            // staying on: the application talks to the runner
    bool m_host_spoke = false;              // since the last reset
    bool m_was_real_time = false;
    double m_host_baud = 0;                 // as the host last set it; 0 before it was read
    bool m_open_reset_pending = false;      // the host opened the line: MCLR, held off
    bool m_host_rate_off = false;           // the wire's host end runs at it, not at the line's
    bool m_rate_settled = false;            // the host's upload ended: its rate is no longer followed
    double m_told_host_baud = 0;
    bool m_told_host_rate_off = false;
    std::chrono::steady_clock::time_point m_connected_wall; // the time limit counts from here
    std::chrono::steady_clock::time_point m_start_wall;     // the part's time 0
    std::chrono::steady_clock::time_point m_pace_anchor;    // moves on when gpsim falls behind
    double m_paced_lag = 0;                                 // seconds the part stood still
    bool m_turnaround_known = false;
    std::int64_t m_turnaround_cycles = 0;
    std::uint64_t m_bytes_to_host = 0;
    std::uint64_t m_bytes_dropped = 0;
    std::uint64_t m_framing_errors = 0;
    std::uint64_t m_bytes_to_part = 0;
    std::uint64_t m_frames_from_part = 0;
    std::uint64_t m_frames_accounted_to_part = 0;
    std::uint64_t m_frames_accounted_from_part = 0;
    std::uint64_t m_clock_mismatch = 0; // bytes either way while the firmware's clock was not gpsim's
};
