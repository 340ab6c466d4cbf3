#include "bridge_settings.hpp"

#include "part_table.hpp"

#include <stdexcept>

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

bridge_attributes::bridge_attributes(std::function<void()> connect, std::function<void()> finish,
                                     std::function<void()> dump)
    : m_baud("baud", 114943, "bit rate of the line (default 114943, BRG16=1 BRGH=1 SPBRG=86 at 40 MHz)"),
      m_link("link", "", "path of the symbolic link to the pseudo-terminal"),
      m_paced("paced", false, "keep simulated time from running ahead of the wall clock"),
      m_wait("wait_for_host", true, "hold the part until the host opens the pseudo-terminal"),
      m_control("control_fd", -1, "file descriptor of the runner's control socket"),
      m_stats("stats", "", "file for the log of the part's answer times"),
      m_dump_directory("dump_dir", "", "directory for program.bin, eeprom.bin and config.bin"),
      m_error_rate("bit_error_rate", 0.0, "probability of inverting each start, data or stop bit"),
      m_burst_rate("burst_rate", 0.0, "probability that an error burst starts at a bit"),
      m_burst_length("burst_length", 8, "bits an error burst inverts"),
      m_seed("error_seed", 1, "seed of the bit errors"),
      m_direction("error_direction", "both", "where bit errors go: both, to_part or to_host"),
      m_time_limit("time_limit", 0.0, "stop after this many seconds of host time (0: never)"),
      m_config("config_image", "", "the 14 configuration bytes loaded, in hex"),
      m_eeprom("eeprom_image", "", "file with the data EEPROM's content (the part's size)"),
      m_faults("faults", "",
               "faults on the wire: \"nak 2; corrupt 1; reply 3 21; silent 2; hang_up_after 3; refuse_eot 2\""),
      m_idle_limit("idle_limit", 0.0, "stop after this many seconds of host time without a byte from the host (0: never)"),
      m_program_seconds("program_seconds", -1.0,
                        "stop this many seconds of the part's time after the EOT's ACK (negative: never)"),
      m_events("events", false, "tell the runner what happens on the line (fault, ended, said, host_left)"),
      m_block_events("block_events", false, "with events, also each block and its answer (block)"),
      m_on_open("on_open", "power_up",
                "what a host opening the line does: power_up (the part starts then) or reset (it runs "
                "from the start, and each opening resets it as the auto-reset circuit does)"),
      m_part("part", "",
             "the part, as the table of parts names it (\"p18f45k22\"), where gpsim runs it as a "
             "sibling's model; empty: the processor itself"),
      m_follow_host_rate("follow_host_rate", false,
                         "time the host's end of the wire at the rate set on the pseudo-terminal when it "
                         "is more than 2.5 % off the line's"),
      m_stay_on("stay_on", false,
                "follow one transfer after another, each told as it ends, and tell what the application "
                "says between them"),
      m_uart("uart", 1, "the part's serial port the line is on: 1, or 2 where the part has a second"),
      m_led("led_lit", "", "an LED on pin led, lit by a high or low level; empty: none"),
      m_rs485("rs485", "", "an RS-485 driver enable on pin de, active high or low; empty: none"),
      m_connect("connect", "set true before run: make the link, wait for the host", std::move(connect)),
      m_finish("finish", "set true after run: final dump and report", std::move(finish)),
      m_dump("dump", "set true to write the memory dump now", std::move(dump))
{
}

std::vector<gpsimObject*> bridge_attributes::all()
{
    return {&m_baud,           &m_link,         &m_paced,           &m_wait,          &m_control,
            &m_stats,          &m_dump_directory, &m_error_rate,    &m_burst_rate,    &m_burst_length,
            &m_seed,           &m_direction,    &m_time_limit,      &m_config,        &m_eeprom,
            &m_faults,         &m_idle_limit,   &m_program_seconds, &m_events,        &m_block_events,
            &m_on_open,        &m_follow_host_rate, &m_part,        &m_stay_on,       &m_uart,          &m_led,           &m_rs485, &m_connect,
            &m_finish,         &m_dump};
}

int bridge_attributes::control_fd()
{
    return static_cast<int>(number_of(m_control));
}

bridge_settings bridge_attributes::read(const std::string& module_name)
{
    bridge_settings s;
    s.link = text_of(m_link);
    if (s.link.empty())
        throw std::runtime_error("no link path (set " + module_name + ".link)");
    s.baud = static_cast<double>(number_of(m_baud));
    if (s.baud < 300)
        throw std::runtime_error("baud rate " + std::to_string(s.baud) + " is too low");
    s.paced = flag_of(m_paced);
    s.wait_for_host = flag_of(m_wait);
    s.stats_path = text_of(m_stats);
    s.dump_directory = text_of(m_dump_directory);
    bit_error_settings errors;
    errors.bit_error_rate = number_of(m_error_rate);
    errors.burst_rate = number_of(m_burst_rate);
    errors.burst_length = static_cast<unsigned>(number_of(m_burst_length));
    errors.seed = static_cast<std::uint64_t>(number_of(m_seed));
    const std::string direction = text_of(m_direction);
    if (direction != "both" && direction != "to_part" && direction != "to_host")
        throw std::runtime_error("error_direction must be both, to_part or to_host, not " + direction);
    if (direction != "to_host")
        s.to_part = errors;
    if (direction != "to_part")
        s.to_host = errors;
    // Each direction draws from its own sequence, so that one does not shift the other's errors.
    s.to_host.seed = errors.seed ^ 0x9E3779B97F4A7C15ULL;
    s.time_limit = number_of(m_time_limit);
    s.config_image = bytes_of_hex(text_of(m_config));
    if (s.config_image.size() != config_bytes)
        throw std::runtime_error("config_image must give the 14 configuration bytes");
    s.eeprom_image = text_of(m_eeprom);
    s.faults = parse_wire_faults(text_of(m_faults));
    s.idle_limit = number_of(m_idle_limit);
    s.program_seconds = number_of(m_program_seconds);
    s.events = flag_of(m_events);
    s.block_events = flag_of(m_block_events);
    const std::string on_open = text_of(m_on_open);
    if (on_open != "power_up" && on_open != "reset")
        throw std::runtime_error("on_open must be power_up or reset, not " + on_open);
    s.reset_on_open = on_open == "reset";
    s.follow_host_rate = flag_of(m_follow_host_rate);
    s.stay_on = flag_of(m_stay_on);
    s.part = text_of(m_part);
    s.uart = static_cast<int>(number_of(m_uart));
    s.led = text_of(m_led);
    if (!s.led.empty() && s.led != "high" && s.led != "low")
        throw std::runtime_error("led_lit must be high, low or empty, not " + s.led);
    s.rs485 = text_of(m_rs485);
    if (!s.rs485.empty() && s.rs485 != "high" && s.rs485 != "low")
        throw std::runtime_error("rs485 must be high, low or empty, not " + s.rs485);
    return s;
}
