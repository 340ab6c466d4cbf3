#include "pty_bridge.hpp"

#include "memory_dump.hpp"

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

namespace {

std::string text_of(String& attribute)
{
    const char* text = attribute.getVal();
    return text != nullptr ? text : "";
}

double number_of(Float& attribute)
{
    double value = 0;
    attribute.get(value);
    return value;
}

gint64 number_of(Integer& attribute)
{
    gint64 value = 0;
    attribute.get(value);
    return value;
}

std::string bytes_of_hex(const std::string& digits)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

bool flag_of(Boolean& attribute)
{
    bool value = false;
    attribute.get(value);
    return value;
}

} // namespace

action_attribute::action_attribute(const char* name, const char* description, std::function<void()> action)
    : Boolean(name, false, description), m_action(std::move(action))
{
}

void action_attribute::set(bool value)
{
    Boolean::set(value);
    run_if_set();
}

void action_attribute::set(Value* value)
{
    Boolean::set(value);
    run_if_set();
}

void action_attribute::set(const char* text, int length)
{
    Boolean::set(text, length);
    run_if_set();
}

void action_attribute::run_if_set()
{
    if (getVal()) {
        Boolean::set(false);
        m_action();
    }
}

pty_bridge::pty_bridge(const char* name)
    : Module(name, "pseudo-terminal bridge to the EUSART pins"),
      m_baud_attribute("baud", 114943, "bit rate of the line (default 114943, BRG16=1 BRGH=1 SPBRG=86 at 40 MHz)"),
      m_link_attribute("link", "", "path of the symbolic link to the pseudo-terminal"),
      m_paced_attribute("paced", false, "keep simulated time from running ahead of the wall clock"),
      m_wait_attribute("wait_for_host", true, "hold the part until the host opens the pseudo-terminal"),
      m_control_attribute("control_fd", -1, "file descriptor of the runner's control socket"),
      m_stats_attribute("stats", "", "file for the log of the part's answer times"),
      m_dump_attribute("dump_dir", "", "directory for program.bin, eeprom.bin and config.bin"),
      m_error_rate_attribute("bit_error_rate", 0.0, "probability of inverting each start, data or stop bit"),
      m_burst_rate_attribute("burst_rate", 0.0, "probability that an error burst starts at a bit"),
      m_burst_length_attribute("burst_length", 8, "bits an error burst inverts"),
      m_seed_attribute("error_seed", 1, "seed of the bit errors"),
      m_direction_attribute("error_direction", "both", "where bit errors go: both, to_part or to_host"),
      m_time_limit_attribute("time_limit", 0.0, "stop after this many seconds of host time (0: never)"),
      m_config_attribute("config_image", "", "the 14 configuration bytes loaded, in hex"),
      m_eeprom_attribute("eeprom_image", "", "file with the data EEPROM's content (the part's size)"),
      m_faults_attribute("faults", "",
                         "faults on the wire: \"nak 2; corrupt 1; reply 3 21; silent 2; hang_up_after 3; refuse_eot 2\""),
      m_idle_limit_attribute("idle_limit", 0.0,
                             "stop after this many seconds of host time without a byte from the host (0: never)"),
      m_program_seconds_attribute("program_seconds", -1.0,
                                  "stop this many seconds of the part's time after the EOT's ACK (negative: never)"),
      m_events_attribute("events", false, "tell the runner what happens on the line (fault, ended, said, host_left)"),
      m_block_events_attribute("block_events", false, "with events, also each block and its answer (block)"),
      m_on_open_attribute("on_open", "power_up",
                          "what a host opening the line does: power_up (the part starts then) or reset (it runs "
                          "from the start, and each opening resets it as the auto-reset circuit does)"),
      m_part_attribute("part", "",
                       "the part, as the table of parts names it (\"p18f45k22\"), where gpsim runs it as a "
                       "sibling's model; empty: the processor itself"),
      m_follow_host_rate_attribute("follow_host_rate", false,
                                   "time the host's end of the wire at the rate set on the pseudo-terminal when it "
                                   "is more than 2.5 % off the line's"),
      m_stay_on_attribute("stay_on", false,
                          "follow one transfer after another, each told as it ends, and tell what the application "
                          "says between them"),
      m_connect_action("connect", "set true before run: make the link, wait for the host", [this] { connect(); }),
      m_finish_action("finish", "set true after run: final dump and report", [this] { finish(); }),
      m_dump_action("dump", "set true to write the memory dump now", [this] { dump_on_request(); })
{
    for (gpsimObject* attribute : attributes())
        addSymbol(attribute);

    m_tx_pin = new sensing_pin((std::string(name) + ".tx").c_str(), [this](bool high) {
        if (m_receiver)
            m_receiver->line_changed(high);
    });
    m_rx_pin = new driving_pin((std::string(name) + ".rx").c_str());
    create_pkg(2);
    assign_pin(1, m_tx_pin);
    assign_pin(2, m_rx_pin);
    addSymbol(m_tx_pin);
    addSymbol(m_rx_pin);
}

pty_bridge::~pty_bridge()
{
    get_cycles().clear_break(this);
    if (m_receiver)
        get_cycles().clear_break(m_receiver.get());
    if (m_driver)
        get_cycles().clear_break(m_driver.get());
    if (m_stats != nullptr)
        std::fclose(m_stats);
    for (gpsimObject* attribute : attributes())
        removeSymbol(attribute);
}

std::vector<gpsimObject*> pty_bridge::attributes()
{
    return {&m_baud_attribute,     &m_link_attribute,         &m_paced_attribute,     &m_wait_attribute,
            &m_control_attribute,  &m_stats_attribute,        &m_dump_attribute,      &m_error_rate_attribute,
            &m_burst_rate_attribute, &m_burst_length_attribute, &m_seed_attribute,      &m_direction_attribute,
            &m_time_limit_attribute, &m_config_attribute,     &m_eeprom_attribute,    &m_faults_attribute,
            &m_idle_limit_attribute, &m_program_seconds_attribute, &m_events_attribute, &m_block_events_attribute,
            &m_on_open_attribute,    &m_follow_host_rate_attribute, &m_part_attribute, &m_stay_on_attribute,
            &m_connect_action,       &m_finish_action,        &m_dump_action};
}

Module* pty_bridge::construct(const char* name)
{
    return new pty_bridge(name);
}

pty_bridge::settings pty_bridge::read_settings()
{
    settings s;
    s.link = text_of(m_link_attribute);
    if (s.link.empty())
        throw std::runtime_error("no link path (set " + name() + ".link)");
    s.baud = static_cast<double>(number_of(m_baud_attribute));
    if (s.baud < 300)
        throw std::runtime_error("baud rate " + std::to_string(s.baud) + " is too low");
    s.paced = flag_of(m_paced_attribute);
    s.wait_for_host = flag_of(m_wait_attribute);
    s.control_fd = static_cast<int>(number_of(m_control_attribute));
    s.stats_path = text_of(m_stats_attribute);
    s.dump_directory = text_of(m_dump_attribute);
    bit_error_settings errors;
    errors.bit_error_rate = number_of(m_error_rate_attribute);
    errors.burst_rate = number_of(m_burst_rate_attribute);
    errors.burst_length = static_cast<unsigned>(number_of(m_burst_length_attribute));
    errors.seed = static_cast<std::uint64_t>(number_of(m_seed_attribute));
    const std::string direction = text_of(m_direction_attribute);
    if (direction != "both" && direction != "to_part" && direction != "to_host")
        throw std::runtime_error("error_direction must be both, to_part or to_host, not " + direction);
    if (direction != "to_host")
        s.to_part = errors;
    if (direction != "to_part")
        s.to_host = errors;
    // Each direction draws from its own sequence, so that one does not shift the other's errors.
    s.to_host.seed = errors.seed ^ 0x9E3779B97F4A7C15ULL;
    s.time_limit = number_of(m_time_limit_attribute);
    s.config_image = bytes_of_hex(text_of(m_config_attribute));
    if (s.config_image.size() != config_bytes)
        throw std::runtime_error("config_image must give the 14 configuration bytes");
    s.eeprom_image = text_of(m_eeprom_attribute);
    s.faults = parse_wire_faults(text_of(m_faults_attribute));
    s.idle_limit = number_of(m_idle_limit_attribute);
    s.program_seconds = number_of(m_program_seconds_attribute);
    s.events = flag_of(m_events_attribute);
    s.block_events = flag_of(m_block_events_attribute);
    const std::string on_open = text_of(m_on_open_attribute);
    if (on_open != "power_up" && on_open != "reset")
        throw std::runtime_error("on_open must be power_up or reset, not " + on_open);
    s.reset_on_open = on_open == "reset";
    s.follow_host_rate = flag_of(m_follow_host_rate_attribute);
    s.stay_on = flag_of(m_stay_on_attribute);
    return s;
}

void pty_bridge::connect()
{
    if (m_connected)
        return;
    // First of all, so that whatever goes wrong reaches the runner.
    m_settings.control_fd = static_cast<int>(number_of(m_control_attribute));
    try {
        m_settings = read_settings();
        m_cpu = dynamic_cast<_16bit_processor*>(get_active_cpu());
        if (m_cpu == nullptr)
            throw std::runtime_error("the processor is not a PIC18");
        const std::string part = text_of(m_part_attribute);
        m_part = &find_part(part.empty() ? m_cpu->name() : part);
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
        m_eusart = std::make_unique<eusart_model>(*m_cpu, *m_part);
        m_resets = std::make_unique<reset_model>(*m_cpu, *m_part, static_cast<std::uint8_t>(m_settings.config_image[2]),
                                                 [this](reset_cause cause) { reset_heard(cause); });
        m_watchdog = std::make_unique<watchdog_model>(*m_cpu, *m_part,
                                                      static_cast<std::uint8_t>(m_settings.config_image[3]));
        m_oscillator = std::make_unique<oscillator_model>(*m_cpu, *m_part,
                                                          static_cast<std::uint8_t>(m_settings.config_image[1]),
                                                          get_cycles().instruction_cps() * 4);
        // GPSIM_OWN_RECEIVER leaves gpsim's receiver in charge, to show what it gets wrong.
        if (std::getenv("GPSIM_OWN_RECEIVER") == nullptr)
            m_part_receiver = std::make_unique<usart_receiver>(*m_cpu);
        m_link = std::make_unique<pty_link>(m_settings.link);
        m_watch = std::make_unique<xmodem_watch>(m_settings.faults, [this](const std::string& line) { tell_event(line); });
        if (!m_settings.stats_path.empty()) {
            m_stats = std::fopen(m_settings.stats_path.c_str(), "w");
            if (m_stats == nullptr)
                throw std::runtime_error("cannot write " + m_settings.stats_path + ": " + std::strerror(errno));
            std::fprintf(m_stats, "# start_us byte turnaround_us\n");
        }
        m_receiver = std::make_unique<tx_line_receiver>(*m_clock, m_settings.to_host, *this,
                                                        [this] { return m_eusart->transmitter_drives_line(); });
        m_driver = std::make_unique<rx_line_driver>(*m_clock, m_settings.to_part, [this](bool high) {
            m_rx_level = high;
            drive_rx();
        });
        const analog_select& analog = m_part->rx_analog;
        if (analog.address != 0) {
            Register& watched = *m_cpu->registers[analog.address];
            m_rx_analog_tap = std::make_unique<register_tap>(
                *m_cpu, analog.address, watched.name(), [&watched] { return watched.get_value(); },
                [this, &watched](unsigned value) {
                    watched.put(value);
                    drive_rx();
                });
            m_rx_analog_tap->on_reset([this, &watched](RESET_TYPE type) {
                watched.reset(type);
                drive_rx();
            });
        }
        drive_rx();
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
    tell("waiting " + m_link->terminal_path());
    if (m_settings.wait_for_host && !m_settings.reset_on_open)
        wait_for_host();
    m_host_present = m_link && m_link->host_present();
    m_start_cycle = get_cycles().get();
    // gpsim started the part afresh: its power-up.
    reset_heard(reset_cause::power_up);
    m_start_wall = std::chrono::steady_clock::now();
    m_pace_anchor = m_start_wall;
    m_receiver->start(m_tx_pin->getDrivenState());
    if (!m_stop_requested)
        tell("running");
    get_cycles().set_break(get_cycles().get() + 1, this);
}

void pty_bridge::wait_for_host()
{
    // The terminal end reports a hang-up until somebody opens it, so there is nothing to wait
    // on but the control socket: look again every few milliseconds.
    m_waiting = true;
    while (!m_stop_requested && !m_start_requested && m_link && !m_link->host_present()) {
        service(std::chrono::milliseconds(5));
        check_time_limit();
    }
    // The board is switched on once the uploader waits, not in the instant of its open, in which
    // it sets its line rate: a "C" sent then would cross at the pseudo-terminal's old rate. A host
    // that writes at once (a terminal, a test) has its line set up: the part starts then, and
    // finds the bytes on its line.
    const auto switched_on = std::chrono::steady_clock::now() + host_settling;
    while (!m_stop_requested && !m_start_requested && m_link && std::chrono::steady_clock::now() < switched_on) {
        pollfd entries[2] = {{m_link->fd(), POLLIN, 0}, {m_settings.control_fd, POLLIN, 0}};
        if (poll(entries, m_settings.control_fd >= 0 ? 2 : 1, 1) <= 0)
            continue;
        if ((entries[0].revents & POLLIN) != 0)
            break;
        if (entries[1].revents != 0)
            read_control();
    }
    m_waiting = false;
}

void pty_bridge::check_time_limit()
{
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - m_connected_wall).count();
    if (m_settings.time_limit > 0 && seconds > m_settings.time_limit)
        request_stop("time limit");
    const double idle = std::chrono::duration<double>(now - m_last_arrival).count();
    if (m_settings.idle_limit > 0 && idle > m_settings.idle_limit)
        request_stop("idle limit");
}

void pty_bridge::callback()
{
    if (m_failed || m_stop_requested) {
        stop(m_failed ? "error" : m_stop_reason);
        return;
    }
    const bool real_time = real_time_now();
    if (real_time && !m_was_real_time) {
        // From running free to real time: the part's clock starts from the wall clock's now.
        m_pace_anchor = std::chrono::steady_clock::now() -
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(simulated_seconds()));
    }
    m_was_real_time = real_time;
    if (real_time)
        pace();
    service(std::chrono::microseconds(0));
    follow_host_rate();
    if (m_open_reset_pending && seconds_since_reset() >= open_reset_hold_off) {
        m_open_reset_pending = false;
        // What the part sent since the host opened the line went out while MCLR was pulled low.
        m_bytes_dropped += m_to_host.size();
        m_to_host.clear();
        make_reset("external");
    }
    if (!m_reset_requested.empty()) {
        const std::string kind = m_reset_requested;
        m_reset_requested.clear();
        make_reset(kind);
    }
    watch_application_start();
    release_to_part();
    flush_to_host();
    tell_said();
    account_clock();
    check_time_limit();
    if (m_ended_at >= 0 && m_settings.program_seconds >= 0 && simulated_seconds() - m_ended_at >= m_settings.program_seconds)
        request_stop("transfer ended");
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

void pty_bridge::pace()
{
    for (;;) {
        const double since_anchor = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_pace_anchor).count();
        const double ahead = simulated_seconds() - since_anchor;
        if (ahead < -catch_up_limit) {
            // gpsim fell behind (the host was busy elsewhere). Catching all of it up would run
            // the part's clock faster than real time and end its time-outs early: beyond a
            // little (a wait that woke late), its time stands still instead, as if frozen.
            const double forgiven = -ahead - catch_up_limit;
            m_pace_anchor += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(forgiven));
            m_paced_lag += forgiven;
            return;
        }
        if (ahead <= 0 || m_stop_requested)
            return;
        service(std::chrono::microseconds(static_cast<std::int64_t>(std::ceil(ahead * 1e6))));
    }
}

void pty_bridge::service(std::chrono::microseconds timeout)
{
    pollfd entries[2];
    nfds_t count = 0;
    // While the host is away the terminal reports a hang-up at once: a wait leaves it out.
    const bool watch_host = m_link && (m_host_present || timeout.count() == 0);
    if (watch_host)
        entries[count++] = {m_link->fd(), POLLIN, 0};
    const bool watch_control = m_settings.control_fd >= 0;
    if (watch_control)
        entries[count++] = {m_settings.control_fd, POLLIN, 0};
    const timespec wait = {static_cast<time_t>(timeout.count() / 1000000),
                           static_cast<long>(timeout.count() % 1000000 * 1000)};
    if (ppoll(entries, count, &wait, nullptr) < 0) {
        for (pollfd& entry : entries)
            entry.revents = 0;
    }
    if (watch_control && entries[count - 1].revents != 0)
        read_control();
    const bool was_present = m_host_present;
    m_host_present = watch_host ? (entries[0].revents & POLLHUP) == 0 : m_link && m_link->host_present();
    if (was_present && !m_host_present && m_link)
        host_gone();
    if (!was_present && m_host_present && m_connected) {
        // What the part sent before the host opened the line is not the host's to read, and its
        // rate is followed anew.
        m_bytes_dropped += m_to_host.size();
        m_to_host.clear();
        m_rate_settled = false;
        // The adapter's DTR, asserted as the host opens the line, pulls MCLR low through the
        // auto-reset circuit's capacitor.
        if (m_settings.reset_on_open && !m_waiting)
            m_open_reset_pending = true;
    }
    // What a host wrote just before it closed its end is still there to read (an uploader's
    // last byte, its EOT, often is).
    if (watch_host && (entries[0].revents & POLLIN) != 0 && m_connected) {
        std::uint8_t buffer[512];
        const std::size_t n = m_link->read_some(buffer, sizeof buffer);
        if (n > 0) {
            tell_host_rate();
            m_held_for_part.insert(m_held_for_part.end(), buffer, buffer + n);
            m_bytes_to_part += n;
            m_host_spoke = true;
            m_last_arrival = std::chrono::steady_clock::now();
        }
        release_to_part();
    }
}

void pty_bridge::release_to_part()
{
    if (m_held_for_part.empty() || seconds_since_reset() < first_byte_delay)
        return;
    std::vector<std::uint8_t> bytes;
    bytes.swap(m_held_for_part);
    if (m_watch->to_part(bytes, simulated_seconds()))
        m_driver->send(bytes.data(), bytes.size());
    else
        hang_up();
}

void pty_bridge::hang_up()
{
    // As an adapter pulled out: the host's next read or write on the line fails.
    m_link.reset();
    m_host_present = false;
    request_stop("hung up");
}

void pty_bridge::host_gone()
{
    // What the part sent while the host had the line open and it never read is lost when it
    // leaves, as on a wire, not kept for the next host.
    m_host_present = false;
    m_link->discard_unread();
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

void pty_bridge::read_control()
{
    char buffer[256];
    const ssize_t n = read(m_settings.control_fd, buffer, sizeof buffer);
    if (n <= 0) {
        // The runner is gone: nobody would ever stop us.
        m_settings.control_fd = -1;
        request_stop("control socket closed");
        return;
    }
    m_control_input.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = m_control_input.find('\n')) != std::string::npos;) {
        const std::string command = m_control_input.substr(0, end);
        m_control_input.erase(0, end + 1);
        handle_command(command);
    }
}

void pty_bridge::handle_command(const std::string& command)
{
    if (command == "start") {
        m_start_requested = true;
        // Said once the wait ends; a part that runs already says it at once.
        if (!m_waiting)
            tell("running");
    }
    else if (command == "stop")
        request_stop("request");
    else if (command == "reset power_up" || command == "reset external" || command == "reset brown_out") {
        // A part still waiting for its host starts with it.
        if (m_waiting) {
            m_start_requested = true;
            tell("reset_done started");
        }
        else {
            m_reset_requested = command.substr(6);
        }
    }
    else if (command == "dump")
        dump_on_request();
    else
        tell("error unknown command " + command);
}

void pty_bridge::request_stop(const std::string& reason)
{
    if (m_stop_requested)
        return;
    m_stop_requested = true;
    m_stop_reason = reason;
}

void pty_bridge::frame_started(std::uint64_t cycle)
{
    std::uint64_t rx_start = 0;
    m_turnaround_known = m_driver->last_frame_start(rx_start);
    m_delivered_at_frame_start = m_driver->frames_sent();
    if (m_turnaround_known)
        m_turnaround_cycles = static_cast<std::int64_t>(cycle) - static_cast<std::int64_t>(rx_start + m_clock->frame_cycles());
}

void pty_bridge::frame_received(const received_frame& frame)
{
    ++m_frames_from_part;
    // A frame cut short by a reset is no byte the host receives whole.
    if (frame.start_cycle < m_reset_cycle)
        return;
    if (m_awaiting_first_byte) {
        m_awaiting_first_byte = false;
        char line[64];
        std::snprintf(line, sizeof line, "first_byte %lld %02X",
                      static_cast<long long>(m_clock->microseconds(static_cast<std::int64_t>(frame.start_cycle - m_reset_cycle))),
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
        m_rate_settled = true;
        if (m_settings.stay_on)
            tell_transfer("ended");
    }
    if (!passed)
        return;
    m_to_host.push_back(*passed);
    // Paced, each byte goes on at once where the bridge looks once a frame, else at its next look.
    if (m_settings.paced && m_poll_cycles <= m_clock->frame_cycles())
        flush_to_host();
}

void pty_bridge::flush_to_host()
{
    if (m_to_host.empty() || !m_link || m_open_reset_pending)
        return;
    // Bytes sent while nobody listens are lost, as on a wire; the pseudo-terminal would keep
    // them for whoever opens it next, and no flush reaches them there. The host may have gone
    // since the last look (a host that closes right after writing can take milliseconds to do
    // it), so look again.
    if (m_host_present && !m_link->host_present())
        host_gone();
    if (!m_host_present) {
        m_bytes_dropped += m_to_host.size();
        m_to_host.clear();
        return;
    }
    tell_host_rate();
    const std::size_t written = m_link->write_some(m_to_host.data(), m_to_host.size());
    m_bytes_to_host += written;
    m_to_host.erase(m_to_host.begin(), m_to_host.begin() + static_cast<std::ptrdiff_t>(written));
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

bool pty_bridge::rx_pin_analog() const
{
    const analog_select& analog = m_part->rx_analog;
    if (analog.address == 0)
        return false;
    const bool set = (m_cpu->registers[analog.address]->get_value() >> analog.bit & 1u) != 0;
    return set == analog.analog_when_set;
}

void pty_bridge::drive_rx()
{
    // The part's digital input, which its receiver sees too.
    const bool level = m_rx_level && !rx_pin_analog();
    m_rx_pin->drive(level);
    if (m_part_receiver)
        m_part_receiver->line_changed(level);
}

void pty_bridge::account_clock()
{
    if (!m_oscillator || !m_driver)
        return;
    // Bytes either way since the last look, counted when the firmware's clock differed from
    // gpsim's at any time in between: looks come every frame or four.
    const std::uint64_t to_part = m_driver->frames_sent() - m_frames_accounted_to_part;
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
    m_link.reset();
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
    out << "report simulated_us=" << static_cast<std::int64_t>(simulated_seconds() * 1e6)
        << " host_ms=" << static_cast<std::int64_t>(host_seconds() * 1e3)
        << " paced_lag_us=" << static_cast<std::int64_t>(m_paced_lag * 1e6) << " bytes_to_part=" << m_bytes_to_part
        << " bytes_to_host=" << m_bytes_to_host << " bytes_dropped=" << m_bytes_dropped
        << " framing_errors=" << m_framing_errors;
    if (m_driver && m_receiver) {
        out << " to_part_bits=" << m_driver->error_counts().bits_seen
            << " to_part_bits_flipped=" << m_driver->error_counts().bits_flipped
            << " to_part_bursts=" << m_driver->error_counts().bursts
            << " to_part_frames_corrupted=" << m_driver->corrupted_frames()
            << " to_host_bits=" << m_receiver->error_counts().bits_seen
            << " to_host_bits_flipped=" << m_receiver->error_counts().bits_flipped
            << " to_host_bursts=" << m_receiver->error_counts().bursts
            << " to_host_frames_corrupted=" << m_receiver->corrupted_frames()
            << " noise_edges=" << m_receiver->noise_edges() << " false_starts=" << m_receiver->false_starts();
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
    if (m_oscillator)
        out << " clock_mismatch=" << m_clock_mismatch
            << " firmware_clock_hz=" << static_cast<std::int64_t>(std::llround(m_oscillator->firmware_clock_hz()));
    return out.str();
}

void pty_bridge::tell(const std::string& message)
{
    if (m_settings.control_fd >= 0) {
        const std::string line = message + "\n";
        // A runner that has gone away fails the write; the next poll notices it and stops.
        const ssize_t written = write(m_settings.control_fd, line.data(), line.size());
        static_cast<void>(written);
        return;
    }
    std::printf("%s: %s\n", name().c_str(), message.c_str());
    std::fflush(stdout);
}

double pty_bridge::simulated_seconds() const
{
    return static_cast<double>(get_cycles().get() - m_start_cycle) / get_cycles().instruction_cps();
}

double pty_bridge::seconds_since_reset() const
{
    return static_cast<double>(get_cycles().get() - m_reset_cycle) / get_cycles().instruction_cps();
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
    m_reset_cycle = get_cycles().get();
    m_awaiting_first_byte = true;
    m_awaiting_application = true;
    m_host_spoke = false;
    // What the host sent and the part has not received yet is lost with it.
    m_held_for_part.clear();
    tell_event(std::string("reset ") + reset_cause_name(cause) + " " +
               std::to_string(static_cast<long long>(std::llround(simulated_seconds() * 1e6))));
}

void pty_bridge::watch_application_start()
{
    // The bootloader lives below 0x200 and never calls into the application: the first poll
    // that finds the program counter at 0x200 or above is the application running, within
    // one poll (four frames at the most) of its first instruction.
    if (!m_awaiting_application || m_cpu == nullptr || m_cpu->pc->get_value() < application_start)
        return;
    m_awaiting_application = false;
    tell_event("application " + std::to_string(static_cast<long long>(std::llround(seconds_since_reset() * 1e6))));
    if (m_settings.stay_on && m_watch && !m_watch->ended()) {
        m_watch->program_runs();
        m_program_told = true;
    }
}

void pty_bridge::follow_host_rate()
{
    if (!m_settings.follow_host_rate || !m_link)
        return;
    // With no host on the line, or once its upload has ended (an uploader puts its port back the
    // way it found it as it leaves), only pic18sim listens, at the bootloader's rate; a host that
    // opens the line afresh is followed again.
    if (!m_host_present || m_rate_settled) {
        if (m_host_rate_off)
            m_clock->set_baud(m_settings.baud);
        m_host_rate_off = false;
        m_host_baud = 0;
        return;
    }
    const double baud = m_link->host_baud();
    if (baud <= 0 || baud == m_host_baud)
        return;
    m_host_baud = baud;
    const bool off = std::fabs(baud - m_settings.baud) > rate_tolerance * m_settings.baud;
    // Within the tolerance the wire keeps the line's rate: a receiver takes the difference, and
    // so does the part's model of its own.
    m_clock->set_baud(off ? baud : m_settings.baud);
    m_host_rate_off = off;
}

// Told once bytes cross at the rate: an uploader that puts its port back the way it found it
// just before it closes it sends nothing at that rate.
void pty_bridge::tell_host_rate()
{
    if (m_host_baud == m_told_host_baud || (!m_host_rate_off && !m_told_host_rate_off))
        return;
    tell_event("host_rate " + std::to_string(static_cast<long long>(m_host_baud)) +
               (m_host_rate_off ? " off" : " within"));
    m_told_host_baud = m_host_baud;
    m_told_host_rate_off = m_host_rate_off;
}

bool pty_bridge::real_time_now() const
{
    return m_settings.paced || (m_host_present && !m_host_spoke && seconds_since_reset() < real_time_after_reset);
}

double pty_bridge::host_seconds() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start_wall).count();
}

namespace {

Module_Types available_modules[] = {{{"pty_bridge", "pty_bridge"}, pty_bridge::construct}, {{nullptr, nullptr}, nullptr}};

} // namespace

extern "C" Module_Types* get_mod_list()
{
    return available_modules;
}
