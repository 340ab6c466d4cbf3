#pragma once

#include "board_pins.hpp"
#include "bridge_settings.hpp"
#include "control_channel.hpp"
#include "eusart_model.hpp"
#include "flash_model.hpp"
#include "host_line.hpp"
#include "oscillator_model.hpp"
#include "part_table.hpp"
#include "reset_model.hpp"
#include "reset_tracker.hpp"
#include "serial_pins.hpp"
#include "serial_wire.hpp"
#include "usart_receiver.hpp"
#include "wall_clock_pacer.hpp"
#include "watchdog_model.hpp"
#include "xmodem_watch.hpp"

#include <gpsim/modules.h>
#include <gpsim/trigger.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class _16bit_processor;

// The module's package: pins 1 and 2 the serial line's (serial_pins.hpp), 3 the LED's ("led"),
// 4 an RS-485 driver enable's ("de").
struct bridge_package
{
    static constexpr unsigned pins = 4;
    explicit bridge_package(Module& module) { module.create_pkg(pins); }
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
// byte the part sends after it, "application US" when the part first runs from 0x200 after
// it (microseconds after the reset) and "led on|off US" for an LED on pin "led", once "events"
// is set). Pin "de" is an RS-485 driver enable held against the part's frames (board_pins.hpp).
class pty_bridge : public Module, public TriggerObject, public frame_listener, private control_commands
{
public:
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
    // A board that powers up as the host opens the line does so this long (host time) after the
    // open, by when an uploader has set its line up.
    static constexpr std::chrono::milliseconds host_settling{20};

    explicit pty_bridge(const char* name);
    ~pty_bridge() override;

    static Module* construct(const char* name);

    void callback() override;
    void callback_print() override;
    void frame_started(std::uint64_t cycle) override;
    void frame_received(const received_frame& frame) override;

private:
    // control_commands
    void start_requested() override;
    void reset_requested(const std::string& kind) override;
    void dump_requested() override;
    void stop_requested(const std::string& reason) override;

    void connect();
    void finish();
    void dump_on_request();
    void wait_for_host();
    // Waits up to the timeout for the host's line and the runner's socket, and takes what came.
    void service(std::chrono::microseconds timeout);
    void host_arrived();
    void host_left();
    void release_to_part();
    void hang_up();
    void tell_said();
    void tell_transfer(const std::string& end);
    void start_next_transfer();
    void make_reset(const std::string& kind);
    void reset_heard(reset_cause cause);
    void watch_application_start();
    bool real_time_now() const;
    void check_time_limit();
    void flush_to_host();
    void stop(const std::string& reason);
    void write_dump();
    void account_clock();
    std::string report() const;
    void tell(const std::string& message) { m_control.tell(message); }
    void tell_event(const std::string& message);
    double simulated_seconds() const;
    double seconds_since_reset() const;

    bridge_package m_package;
    bridge_attributes m_attributes;
    control_channel m_control;
    serial_pins m_pins;
    watched_pin* m_led_pin;                // the package's, as the serial pins are
    std::unique_ptr<led_watch> m_led;
    watched_pin* m_de_pin;
    std::unique_ptr<driver_enable_watch> m_de;
    bridge_settings m_settings;
    _16bit_processor* m_cpu = nullptr;
    const part_info* m_part = nullptr;
    std::unique_ptr<bit_clock> m_clock;
    std::unique_ptr<flash_model> m_flash;
    std::unique_ptr<eusart_model> m_eusart;
    std::unique_ptr<usart_receiver> m_part_receiver; // in front of m_eusart's registers: goes first
    std::unique_ptr<oscillator_model> m_oscillator;
    std::unique_ptr<reset_model> m_resets;
    std::unique_ptr<watchdog_model> m_watchdog;
    std::vector<std::uint8_t> m_eeprom_image;
    std::unique_ptr<host_line> m_host;
    std::FILE* m_stats = nullptr;
    std::unique_ptr<xmodem_watch> m_watch;
    wall_clock_pacer m_pacer;
    reset_tracker m_since_reset;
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
    std::uint64_t m_poll_cycles = 1;
    std::uint64_t m_start_cycle = 0;
    std::string m_reset_requested;          // by the runner, made at the next poll
    bool m_program_told = false;            // staying on: the application talks to the runner
    std::chrono::steady_clock::time_point m_connected_wall; // the time limit counts from here
    bool m_turnaround_known = false;
    std::int64_t m_turnaround_cycles = 0;
    std::uint64_t m_framing_errors = 0;
    std::uint64_t m_frames_from_part = 0;
    std::uint64_t m_frames_accounted_to_part = 0;
    std::uint64_t m_frames_accounted_from_part = 0;
    std::uint64_t m_clock_mismatch = 0; // bytes either way while the firmware's clock was not gpsim's
};
