#include "pty_bridge.hpp"

#include "memory_dump.hpp"
#include "serial_port_select.hpp"

#include <gpsim/16bit-processors.h>
#include <gpsim/breakpoints.h>
#include <gpsim/gpsim_time.h>
#include <gpsim/packages.h>
#include <gpsim/processor.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <poll.h>
#include <unistd.h>

pty_bridge::pty_bridge(const char* name)
    : Module(name, "pseudo-terminal bridge to the EUSART pins"),
      m_package(*this), m_attributes([this] { connect(); }, [this] { finish(); }, [this] { dump_on_request(); }),
      m_control(name, *this), m_pins(*this, name),
      m_led_pin(new watched_pin((std::string(name) + ".led").c_str(), [this](bool high) {
          if (m_led)
              m_led->level(high, simulated_seconds() * 1e6);
      })),
      m_de_pin(new watched_pin((std::string(name) + ".de").c_str(), [this](bool high) {
          if (m_de)
              m_de->level(high, get_cycles().get());
      }))
{
    assign_pin(3, m_led_pin);
    addSymbol(m_led_pin);
    assign_pin(4, m_de_pin);
    addSymbol(m_de_pin);
    for (gpsimObject* attribute : m_attributes.all())
        addSymbol(attribute);
}

pty_bridge::~pty_bridge()
{
    get_cycles().clear_break(this);
    if (m_stats != nullptr)
        std::fclose(m_stats);
    for (gpsimObject* attribute : m_attributes.all())
        removeSymbol(attribute);
}

Module* pty_bridge::construct(const char* name)
{
    return new pty_bridge(name);
}

void pty_bridge::connect()
{
    if (m_connected)
        return;
    // First of all, so that whatever goes wrong reaches the runner.
    m_control.attach(m_attributes.control_fd());
    try {
        m_settings = m_attributes.read(name());
        m_cpu = dynamic_cast<_16bit_processor*>(get_active_cpu());
        if (m_cpu == nullptr)
            throw std::runtime_error("the processor is not a PIC18");
        m_part = &find_part(m_settings.part.empty() ? m_cpu->name() : m_settings.part);
        if (m_cpu->name() != m_part->model)
            throw std::runtime_error(std::string(m_part->name) + " runs as gpsim's " + m_part->model + ", not as " +
                                     m_cpu->name());
        m_eeprom_image.assign(m_part->eeprom_bytes, 0xFF);
        if (!m_settings.eeprom_image.empty()) {
            std::ifstream in(m_settings.eeprom_image, std::ios::binary);
            if (!in)
                throw std::runtime_error("cannot read " + m_settings.eeprom_image);
            m_eeprom_image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        m_clock = std::make_unique<bit_clock>(get_cycles().instruction_cps(), m_settings.baud);
        // Each look costs system calls. Paced, it is also how often the clock is checked: once a
        // frame. Running free, four frames (some 40 us of host time) cost a quarter as much.
        // At the fastest rates (1 Mbd: 10 us a frame) not more often than every 50 us.
        m_poll_cycles = std::max<std::uint64_t>(m_clock->frame_cycles() * (m_settings.paced ? 1 : 4),
                                                static_cast<std::uint64_t>(50e-6 * get_cycles().instruction_cps()));
        m_flash = std::make_unique<flash_model>(*m_cpu, *m_part, m_eeprom_image);
        USART_MODULE& usart = serial_port_of(*m_cpu, *m_part, m_settings.uart);
        m_eusart = std::make_unique<eusart_model>(*m_cpu, *m_part, usart);
        m_resets = std::make_unique<reset_model>(*m_cpu, *m_part, static_cast<std::uint8_t>(m_settings.config_image[2]),
                                                 [this](reset_cause cause) { reset_heard(cause); });
        m_watchdog = std::make_unique<watchdog_model>(*m_cpu, *m_part,
                                                      static_cast<std::uint8_t>(m_settings.config_image[3]));
        m_oscillator = std::make_unique<oscillator_model>(*m_cpu, *m_part,
                                                          static_cast<std::uint8_t>(m_settings.config_image[1]),
                                                          get_cycles().instruction_cps() * 4, usart);
        // GPSIM_OWN_RECEIVER leaves gpsim's receiver in charge, to show what it gets wrong.
        if (std::getenv("GPSIM_OWN_RECEIVER") == nullptr)
            m_part_receiver = std::make_unique<usart_receiver>(*m_cpu, usart);
        m_host = std::make_unique<host_line>(
            m_settings.link, *m_clock, m_settings.baud, m_settings.follow_host_rate,
            [this](const std::string& line) { tell_event(line); }, [this] { host_left(); });
        m_watch = std::make_unique<xmodem_watch>(m_settings.faults, [this](const std::string& line) { tell_event(line); });
        if (!m_settings.stats_path.empty()) {
            m_stats = std::fopen(m_settings.stats_path.c_str(), "w");
            if (m_stats == nullptr)
                throw std::runtime_error("cannot write " + m_settings.stats_path + ": " + std::strerror(errno));
            std::fprintf(m_stats, "# start_us byte turnaround_us\n");
        }
        if (!m_settings.led.empty()) {
            // Through its resistor the LED is dark while the part's pin is an input, as it is now.
            const bool active_low = m_settings.led == "low";
            m_led_pin->rest_at(active_low);
            m_led = std::make_unique<led_watch>(active_low, [this](const std::string& line) { tell_event(line); });
        }
        if (!m_settings.rs485.empty()) {
            // A resistor holds the driver off until the part drives the pin.
            const bool active_low = m_settings.rs485 == "low";
            m_de_pin->rest_at(active_low);
            m_de = std::make_unique<driver_enable_watch>(active_low, m_clock->frame_cycles());
        }
        m_pins.connect(*m_cpu, rx_analog_of(*m_part, m_settings.uart), *m_clock, m_settings.to_part, m_settings.to_host, *this,
                       [this] { return m_eusart->transmitter_drives_line(); }, m_part_receiver.get());
    }
    catch (const std::exception& error) {
        m_failed = true;
        tell(std::string("error ") + error.what());
        get_cycles().set_break(get_cycles().get() + 1, this);
        return;
    }
    m_connected = true;
    m_connected_wall = std::chrono::steady_clock::now();
    m_last_arrival = m_connected_wall;
    tell("waiting " + m_host->terminal_path());
    if (m_settings.wait_for_host && !m_settings.reset_on_open)
        wait_for_host();
    m_host->refresh();
    m_start_cycle = get_cycles().get();
    // gpsim started the part afresh: its power-up.
    reset_heard(reset_cause::power_up);
    m_pacer.start();
    m_pins.start();
    if (!m_stop_requested)
        tell("running");
    get_cycles().set_break(get_cycles().get() + 1, this);
}

void pty_bridge::wait_for_host()
{
    // The terminal end reports a hang-up until somebody opens it, so there is nothing to wait
    // on but the control socket: look again every few milliseconds.
    m_waiting = true;
    while (!m_stop_requested && !m_start_requested && m_host->linked() && !m_host->host_there()) {
        service(std::chrono::milliseconds(5));
        check_time_limit();
    }
    // The board is switched on once the uploader waits, not in the instant of its open, in which
    // it sets its line rate: a "C" sent then would cross at the pseudo-terminal's old rate. A host
    // that writes at once (a terminal, a test) has its line set up: the part starts then, and
    // finds the bytes on its line.
    const auto switched_on = std::chrono::steady_clock::now() + host_settling;
    while (!m_stop_requested && !m_start_requested && m_host->linked() && std::chrono::steady_clock::now() < switched_on) {
        pollfd entries[2] = {{m_host->fd(), POLLIN, 0}, {m_control.fd(), POLLIN, 0}};
        if (poll(entries, m_control.fd() >= 0 ? 2 : 1, 1) <= 0)
            continue;
        if ((entries[0].revents & POLLIN) != 0)
            break;
        if (entries[1].revents != 0)
            m_control.read();
    }
    m_waiting = false;
}

void pty_bridge::check_time_limit()
{
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - m_connected_wall).count();
    if (m_settings.time_limit > 0 && seconds > m_settings.time_limit)
        stop_requested("time limit");
    const double idle = std::chrono::duration<double>(now - m_last_arrival).count();
    if (m_settings.idle_limit > 0 && idle > m_settings.idle_limit)
        stop_requested("idle limit");
}

void pty_bridge::callback()
{
    if (m_failed || m_stop_requested) {
        stop(m_failed ? "error" : m_stop_reason);
        return;
    }
    m_pacer.follow(real_time_now(), simulated_seconds(), [this](std::chrono::microseconds timeout) {
        service(timeout);
        return !m_stop_requested;
    });
    service(std::chrono::microseconds(0));
    m_host->follow_rate();
    if (m_since_reset.open_reset_due(seconds_since_reset())) {
        // What the part sent since the host opened the line went out while MCLR was pulled low.
        m_host->drop_unsent();
        make_reset("external");
    }
    if (!m_reset_requested.empty()) {
        const std::string kind = m_reset_requested;
        m_reset_requested.clear();
        make_reset(kind);
    }
    watch_application_start();
    if (m_de)
        m_de->look(get_cycles().get());
    release_to_part();
    flush_to_host();
    tell_said();
    account_clock();
    check_time_limit();
    if (m_ended_at >= 0 && m_settings.program_seconds >= 0 && simulated_seconds() - m_ended_at >= m_settings.program_seconds)
        stop_requested("transfer ended");
    if (m_stop_requested) {
        stop(m_stop_reason);
        return;
    }
    get_cycles().set_break(get_cycles().get() + m_poll_cycles, this);
}

void pty_bridge::callback_print()
{
    std::printf("pty bridge %s: pseudo-terminal poll\n", name().c_str());
}

void pty_bridge::service(std::chrono::microseconds timeout)
{
    pollfd entries[2];
    nfds_t count = 0;
    // While the host is away the terminal reports a hang-up at once: a wait leaves it out.
    const bool watch_host = m_host && m_host->linked() && (m_host->present() || timeout.count() == 0);
    if (watch_host)
        entries[count++] = {m_host->fd(), POLLIN, 0};
    const bool watch_control = m_control.fd() >= 0;
    if (watch_control)
        entries[count++] = {m_control.fd(), POLLIN, 0};
    const timespec wait = {static_cast<time_t>(timeout.count() / 1000000),
                           static_cast<long>(timeout.count() % 1000000 * 1000)};
    if (ppoll(entries, count, &wait, nullptr) < 0) {
        for (pollfd& entry : entries)
            entry.revents = 0;
    }
    if (watch_control && entries[count - 1].revents != 0)
        m_control.read();
    if (!m_host)
        return;
    if (m_host->look(watch_host ? (entries[0].revents & POLLHUP) == 0 : m_host->host_there()) == host_line::change::arrived)
        host_arrived();
    // What a host wrote just before it closed its end is still there to read (an uploader's
    // last byte, its EOT, often is).
    if (watch_host && (entries[0].revents & POLLIN) != 0) {
        if (m_host->take_from_host() > 0) {
            m_since_reset.host_spoke();
            m_last_arrival = std::chrono::steady_clock::now();
        }
        release_to_part();
    }
}

void pty_bridge::host_arrived()
{
    // The adapter's DTR, asserted as the host opens the line, pulls MCLR low through the
    // auto-reset circuit's capacitor.
    if (m_settings.reset_on_open && !m_waiting)
        m_since_reset.host_opened();
}

void pty_bridge::release_to_part()
{
    if (!m_host->holds_for_part() || seconds_since_reset() < first_byte_delay)
        return;
    std::vector<std::uint8_t> bytes = m_host->take_held();
    if (m_watch->to_part(bytes, simulated_seconds()))
        m_pins.to_part().send(bytes.data(), bytes.size());
    else
        hang_up();
}

void pty_bridge::hang_up()
{
    // As an adapter pulled out: the host's next read or write on the line fails.
    m_host->hang_up();
    stop_requested("hung up");
}

void pty_bridge::host_left()
{
    const bool in_transfer = m_watch && m_watch->begun() && !m_watch->ended();
    tell_event(in_transfer ? "host_left in_transfer" : "host_left");
    if (in_transfer && m_settings.stay_on) {
        tell_transfer("host_left");
        start_next_transfer();
    }
}

void pty_bridge::tell_transfer(const std::string& end)
{
    tell_event("transfer " + end + " blocks_accepted=" + std::to_string(m_watch->blocks_accepted()) +
               " naks=" + std::to_string(m_watch->naks()) + " repeats=" + std::to_string(m_watch->repeats()) +
               " wire_faults=" + std::to_string(m_watch->faults()));
}

void pty_bridge::start_next_transfer()
{
    // The faults asked for were the first transfer's: a later one goes through a clean wire.
    tell_said();
    m_watch = std::make_unique<xmodem_watch>(wire_fault_plan{}, [this](const std::string& line) { tell_event(line); });
    m_ended_at = -1;
}

void pty_bridge::tell_said()
{
    if (!m_watch)
        return;
    const std::vector<std::uint8_t> said = m_watch->take_said();
    if (said.empty())
        return;
    std::string line = "said ";
    for (const std::uint8_t byte : said) {
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(byte));
        line += digits;
    }
    tell_event(line);
}

void pty_bridge::tell_event(const std::string& message)
{
    // A runner that never reads them would fill the socket and stall the part. A line a block
    // costs the part's process a write and the runner a wake-up: only for a runner that asks.
    if (m_settings.events && (m_settings.block_events || message.rfind("block ", 0) != 0))
        tell(message);
}

void pty_bridge::start_requested()
{
    m_start_requested = true;
    // Said once the wait ends; a part that runs already says it at once.
    if (!m_waiting)
        tell("running");
}

void pty_bridge::reset_requested(const std::string& kind)
{
    // A part still waiting for its host starts with it.
    if (m_waiting) {
        m_start_requested = true;
        tell("reset_done started");
    }
    else {
        m_reset_requested = kind;
    }
}

void pty_bridge::dump_requested()
{
    dump_on_request();
}

void pty_bridge::stop_requested(const std::string& reason)
{
    if (m_stop_requested)
        return;
    m_stop_requested = true;
    m_stop_reason = reason;
}

void pty_bridge::frame_started(std::uint64_t cycle)
{
    // The bootloader lives below 0x200: a frame that starts while the program runs above is the
    // application's, whose first bytes go out before the next look sees it run.
    if (m_de && m_cpu != nullptr && m_cpu->pc->get_value() >= reset_tracker::application_start)
        m_de->pause();
    if (m_de) {
        m_de->frame_started(cycle);
        // Only where a driver enable is watched: the rig's own firmware sends back to back by
        // polling TRMT (gpsim loses a byte written to TXREG as soon as TXIF is set), and keeps
        // pace at 1 Mbd only with gpsim's early TRMT.
        m_eusart->transmitting_until(cycle + m_clock->frame_cycles());
    }
    std::uint64_t rx_start = 0;
    m_turnaround_known = m_pins.to_part().last_frame_start(rx_start);
    m_delivered_at_frame_start = m_pins.to_part().frames_sent();
    if (m_turnaround_known)
        m_turnaround_cycles = static_cast<std::int64_t>(cycle) - static_cast<std::int64_t>(rx_start + m_clock->frame_cycles());
}

void pty_bridge::frame_received(const received_frame& frame)
{
    if (m_de)
        m_de->frame_received(frame.start_cycle);
    ++m_frames_from_part;
    // A frame cut short by a reset is no byte the host receives whole.
    if (frame.start_cycle < m_since_reset.cycle())
        return;
    if (m_since_reset.first_byte()) {
        char line[64];
        std::snprintf(line, sizeof line, "first_byte %lld %02X",
                      static_cast<long long>(m_clock->microseconds(static_cast<std::int64_t>(frame.start_cycle - m_since_reset.cycle()))),
                      static_cast<unsigned>(frame.value));
        tell_event(line);
    }
    if (!frame.stop_bit_ok)
        ++m_framing_errors;
    if (m_stats != nullptr) {
        const double start = m_clock->microseconds(static_cast<std::int64_t>(frame.start_cycle - m_start_cycle));
        if (m_turnaround_known)
            std::fprintf(m_stats, "%.1f 0x%02X %.1f\n", start, frame.value, m_clock->microseconds(m_turnaround_cycles));
        else
            std::fprintf(m_stats, "%.1f 0x%02X -\n", start, frame.value);
    }
    const std::optional<std::uint8_t> passed = m_watch->to_host(frame.value, m_delivered_at_frame_start);
    if (m_watch->ended() && m_ended_at < 0) {
        m_ended_at = simulated_seconds();
        m_host->settle_rate();
        if (m_settings.stay_on)
            tell_transfer("ended");
    }
    if (!passed)
        return;
    m_host->queue_to_host(*passed);
    // Paced, each byte goes on at once where the bridge looks once a frame, else at its next look.
    if (m_settings.paced && m_poll_cycles <= m_clock->frame_cycles())
        flush_to_host();
}

void pty_bridge::flush_to_host()
{
    if (m_host && !m_since_reset.open_reset_pending())
        m_host->flush();
}

void pty_bridge::dump_on_request()
{
    try {
        write_dump();
        tell("dumped");
    }
    catch (const std::exception& error) {
        tell(std::string("error ") + error.what());
    }
}

void pty_bridge::write_dump()
{
    if (m_stats != nullptr)
        std::fflush(m_stats);
    if (m_settings.dump_directory.empty())
        throw std::runtime_error("no dump directory (set " + name() + ".dump_dir)");
    auto* cpu = m_cpu != nullptr ? m_cpu : dynamic_cast<_16bit_processor*>(get_active_cpu());
    if (cpu == nullptr)
        throw std::runtime_error("the processor is not a PIC18");
    const part_info& part = m_part != nullptr ? *m_part : find_part(cpu->name());
    if (m_flash)
        write_memory_dump(*cpu, part, m_settings.dump_directory, m_settings.config_image, m_flash->eeprom());
    else if (m_eeprom_image.size() == part.eeprom_bytes)
        write_memory_dump(*cpu, part, m_settings.dump_directory, m_settings.config_image, m_eeprom_image);
    else
        throw std::runtime_error("the bridge never connected: nothing to dump");
}

void pty_bridge::account_clock()
{
    if (!m_oscillator || !m_pins.connected())
        return;
    // Bytes either way since the last look, counted when the firmware's clock differed from
    // gpsim's at any time in between: looks come every frame or four.
    const std::uint64_t to_part = m_pins.to_part().frames_sent() - m_frames_accounted_to_part;
    const std::uint64_t from_part = m_frames_from_part - m_frames_accounted_from_part;
    m_frames_accounted_to_part += to_part;
    m_frames_accounted_from_part += from_part;
    if (!m_oscillator->matched_since_last_look())
        m_clock_mismatch += to_part + from_part;
}

void pty_bridge::stop(const std::string& reason)
{
    if (m_stopped)
        return;
    m_stopped = true;
    account_clock();
    if (!m_settings.dump_directory.empty())
        dump_on_request();
    if (m_stats != nullptr) {
        std::fclose(m_stats);
        m_stats = nullptr;
    }
    flush_to_host();
    tell_said();
    tell(report());
    tell("stopped " + reason);
    if (m_host)
        m_host->close();
    get_bp().halt();
}

void pty_bridge::finish()
{
    // The simulation ended without our asking (gpsim halted on a fault in the firmware).
    if (!m_stopped)
        stop(m_failed ? "error" : "halted by gpsim");
    // Everything is written. gpsim's own teardown deletes every instruction object, each after
    // a search of its symbol table: seconds for a full program memory, where a power cycle
    // should take a twentieth of one.
    std::fflush(nullptr);
    _exit(m_failed ? 1 : 0);
}

std::string pty_bridge::report() const
{
    std::ostringstream out;
    const host_line::counts bytes = m_host ? m_host->tally() : host_line::counts{};
    out << "report simulated_us=" << static_cast<std::int64_t>(simulated_seconds() * 1e6)
        << " host_ms=" << static_cast<std::int64_t>(m_pacer.host_seconds() * 1e3)
        << " paced_lag_us=" << static_cast<std::int64_t>(m_pacer.lag() * 1e6) << " bytes_to_part=" << bytes.to_part
        << " bytes_to_host=" << bytes.to_host << " bytes_dropped=" << bytes.dropped
        << " framing_errors=" << m_framing_errors;
    if (m_pins.connected()) {
        const rx_line_driver& to_part = m_pins.to_part();
        const tx_line_receiver& from_part = m_pins.from_part();
        out << " to_part_bits=" << to_part.error_counts().bits_seen
            << " to_part_bits_flipped=" << to_part.error_counts().bits_flipped
            << " to_part_bursts=" << to_part.error_counts().bursts
            << " to_part_frames_corrupted=" << to_part.corrupted_frames()
            << " to_host_bits=" << from_part.error_counts().bits_seen
            << " to_host_bits_flipped=" << from_part.error_counts().bits_flipped
            << " to_host_bursts=" << from_part.error_counts().bursts
            << " to_host_frames_corrupted=" << from_part.corrupted_frames()
            << " noise_edges=" << from_part.noise_edges() << " false_starts=" << from_part.false_starts();
    }
    if (m_part_receiver)
        out << " part_bytes=" << m_part_receiver->counts().bytes
            << " part_framing_errors=" << m_part_receiver->counts().framing_errors
            << " part_overruns=" << m_part_receiver->counts().overruns
            << " part_false_starts=" << m_part_receiver->counts().false_starts;
    if (m_flash)
        out << " flash_erases=" << m_flash->erases() << " flash_writes=" << m_flash->writes()
            << " eeprom_writes=" << m_flash->eeprom_writes();
    if (m_watch)
        out << " blocks_accepted=" << m_watch->blocks_accepted() << " naks=" << m_watch->naks()
            << " repeats=" << m_watch->repeats() << " wire_faults=" << m_watch->faults();
    if (m_resets)
        out << " resets=" << m_resets->resets();
    if (m_led)
        out << " led_changes=" << m_led->changes();
    if (m_de)
        out << " rs485_frames=" << m_de->tally().frames << " rs485_frames_lost=" << m_de->tally().lost
            << " rs485_bus_held=" << m_de->tally().held;
    if (m_oscillator)
        out << " clock_mismatch=" << m_clock_mismatch
            << " firmware_clock_hz=" << static_cast<std::int64_t>(std::llround(m_oscillator->firmware_clock_hz()));
    return out.str();
}

double pty_bridge::simulated_seconds() const
{
    return static_cast<double>(get_cycles().get() - m_start_cycle) / get_cycles().instruction_cps();
}

double pty_bridge::seconds_since_reset() const
{
    return static_cast<double>(get_cycles().get() - m_since_reset.cycle()) / get_cycles().instruction_cps();
}

void pty_bridge::make_reset(const std::string& kind)
{
    if (kind == "power_up")
        m_resets->power_up();
    else if (kind == "brown_out")
        m_resets->brown_out();
    else
        m_resets->press_reset_button();
    tell("reset_done");
}

void pty_bridge::reset_heard(reset_cause cause)
{
    // Staying on, each reset may bring the next transfer; one it cut short is told first, while
    // the reset that let it in is still the runner's last.
    if (m_settings.stay_on && m_watch && (m_watch->begun() || m_watch->ended() || m_program_told)) {
        if (m_watch->begun() && !m_watch->ended())
            tell_transfer("reset");
        start_next_transfer();
    }
    m_program_told = false;
    if (m_de)
        m_de->resume();
    m_since_reset.restart(get_cycles().get());
    // What the host sent and the part has not received yet is lost with it.
    if (m_host)
        m_host->forget_held();
    tell_event(std::string("reset ") + reset_cause_name(cause) + " " +
               std::to_string(static_cast<long long>(std::llround(simulated_seconds() * 1e6))));
}

void pty_bridge::watch_application_start()
{
    // The bootloader lives below 0x200 and never calls into the application: the first poll
    // that finds the program counter at 0x200 or above is the application running, within
    // one poll (four frames at the most) of its first instruction.
    if (m_cpu == nullptr || !m_since_reset.application_started(m_cpu->pc->get_value()))
        return;
    if (m_de)
        m_de->pause();
    tell_event("application " + std::to_string(static_cast<long long>(std::llround(seconds_since_reset() * 1e6))));
    if (m_settings.stay_on && m_watch && !m_watch->ended()) {
        m_watch->program_runs();
        m_program_told = true;
    }
}

bool pty_bridge::real_time_now() const
{
    return m_settings.paced || (m_host->present() && !m_since_reset.host_has_spoken() && seconds_since_reset() < real_time_after_reset);
}

namespace {

Module_Types available_modules[] = {{{"pty_bridge", "pty_bridge"}, pty_bridge::construct}, {{nullptr, nullptr}, nullptr}};

} // namespace

extern "C" Module_Types* get_mod_list()
{
    return available_modules;
}
