#include "gpsim_target.hpp"

#include "part_image.hpp"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int control_fd_in_gpsim = 3;
constexpr auto start_up_limit = std::chrono::seconds(30);
constexpr auto answer_limit = std::chrono::seconds(30);

std::runtime_error system_error(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

const char* direction_name(error_direction direction)
{
    switch (direction) {
    case error_direction::to_part: return "to_part";
    case error_direction::to_host: return "to_host";
    case error_direction::both: break;
    }
    return "both";
}

std::string quoted(const std::string& text)
{
    if (text.find_first_of("\"\n") != std::string::npos)
        throw std::runtime_error("gpsim cannot be given a name with a quote or a line break: " + text);
    return "\"" + text + "\"";
}

// gpsim reads numbers in plain decimal notation only.
std::string decimal(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.12f", value);
    return text;
}

std::string absolute(const std::string& path)
{
    return path.empty() ? path : std::filesystem::absolute(path).lexically_normal().string();
}

std::string last_lines(const std::string& text, std::size_t count)
{
    std::size_t begin = text.size();
    for (std::size_t found = 0; begin > 0 && found <= count;) {
        --begin;
        if (text[begin] == '\n')
            ++found;
    }
    return text.substr(begin);
}

// The configuration bytes of the image as hex digits, 0xFF where it gives none.
std::string config_digits(const part_image& image)
{
    std::string digits;
    for (const std::uint8_t byte : config_content(image)) {
        char text[4];
        std::snprintf(text, sizeof text, "%02X", unsigned{byte});
        digits += text;
    }
    return digits;
}

gpsim_report parse_report(const std::string& line, const std::string& reason)
{
    gpsim_report report;
    report.reason = reason;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        const std::size_t equals = word.find('=');
        if (equals != std::string::npos)
            report.counts[word.substr(0, equals)] = std::strtoll(word.c_str() + equals + 1, nullptr, 10);
    }
    return report;
}

} // namespace

std::int64_t gpsim_report::count(const std::string& name) const
{
    const auto found = counts.find(name);
    if (found == counts.end())
        throw std::runtime_error("the bridge reported no " + name);
    return found->second;
}

gpsim_target::gpsim_target(gpsim_target_options options) : m_options(std::move(options))
{
    if (m_options.link.empty())
        throw std::runtime_error("no link path given");
    if (m_options.hex_files.empty() == m_options.from_dump.empty())
        throw std::runtime_error("give either HEX files or a dump directory to start from");
    m_part = &find_part(m_options.processor);
    if (m_options.uart != 1 && m_options.uart != 2)
        throw std::runtime_error("a part has serial port 1 or 2, not " + std::to_string(m_options.uart));
    if (m_options.uart == 2 && !m_part->has_second_port())
        throw std::runtime_error(std::string(m_part->gpasm_name()) + " has one serial port");
    if (!(m_options.clock_hz >= 32768 && m_options.clock_hz <= 100e6))
        throw std::runtime_error("a clock of " + std::to_string(m_options.clock_hz) + " Hz is out of range");
    if (m_options.gpsim_program.empty())
        m_options.gpsim_program = find_gpsim();
    if (m_options.gpsim_program.empty())
        throw std::runtime_error("gpsim, the PIC simulator, is not installed");
    if (m_options.bridge_module.empty())
        m_options.bridge_module = GPSIM_BRIDGE_MODULE;
    m_options.link = absolute(m_options.link);
    m_options.stats_file = absolute(m_options.stats_file);
    m_options.dump_dir = absolute(m_options.dump_dir);
    m_options.from_dump = absolute(m_options.from_dump);
    for (auto& path : m_options.hex_files)
        path = absolute(path);

    std::string pattern = (std::filesystem::temp_directory_path() / "gpsim-target-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw system_error("cannot make a work directory");
    m_work_dir = pattern;
    try {
        launch();
    }
    catch (...) {
        end_process(std::chrono::milliseconds(0));
        std::error_code ignored;
        std::filesystem::remove_all(m_work_dir, ignored);
        throw;
    }
}

gpsim_target::~gpsim_target()
{
    // What the owner hears events with may already be gone (a test's locals die before its
    // fixture): the lines stop() still reads go nowhere.
    m_options.on_event = nullptr;
    if (running()) {
        try {
            stop();
        }
        catch (...) {
            // A destructor has nobody to tell: the process is ended below all the same.
        }
    }
    end_process(std::chrono::milliseconds(0));
    remove_link();
    std::error_code ignored;
    std::filesystem::remove_all(m_work_dir, ignored);
}

void gpsim_target::launch()
{
    const part_image image = m_options.from_dump.empty() ? merge_hex_files(m_options.hex_files)
                                                         : read_dump_directory(m_options.from_dump, *m_part);
    check_image_fits(image, *m_part);
    const std::string hex_path = m_work_dir + "/part.hex";
    {
        std::ofstream hex(hex_path);
        write_gpsim_hex(hex, image);
        if (!hex)
            throw std::runtime_error("cannot write " + hex_path);
    }
    const std::string eeprom_path = m_work_dir + "/eeprom.bin";
    {
        const std::vector<std::uint8_t> eeprom = eeprom_content(image, *m_part);
        std::ofstream out(eeprom_path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(eeprom.data()), static_cast<std::streamsize>(eeprom.size()));
        if (!out)
            throw std::runtime_error("cannot write " + eeprom_path);
    }
    const std::string script_path = m_work_dir + "/start.stc";
    write_script(hex_path, eeprom_path, config_digits(image), script_path);

    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
        throw system_error("cannot make the control socket");
    const std::string log_path = m_work_dir + "/gpsim.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_adddup2(&actions, sockets[1], control_fd_in_gpsim);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own: a Ctrl-C at the terminal reaches the runner, which stops gpsim in order.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> words = {"gpsim", "-i", "-c", script_path};
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&m_pid, m_options.gpsim_program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(sockets[1]);
    if (rc != 0) {
        close(sockets[0]);
        m_pid = -1;
        throw std::runtime_error("cannot start " + m_options.gpsim_program + ": " + std::strerror(rc));
    }
    m_control = sockets[0];
    m_pending.clear();
    try {
        m_terminal = await("waiting", std::chrono::steady_clock::now() + start_up_limit);
    }
    catch (const std::runtime_error& error) {
        // gpsim goes on without a module it cannot load, and says nothing about it.
        const std::string text = error.what();
        if (text.rfind("gpsim did not say", 0) != 0)
            throw;
        throw std::runtime_error(text + "(is " + m_options.bridge_module + " a pty_bridge module built for this gpsim?)");
    }
    // A part that runs from the start has powered up before anyone is told its line is there:
    // a host that then opens it resets it, as it would a board that is on.
    if (m_options.reset_on_open)
        await("running", std::chrono::steady_clock::now() + answer_limit);
}

void gpsim_target::write_script(const std::string& hex_path, const std::string& eeprom_path, const std::string& config,
                                const std::string& script_path) const
{
    const bool second = m_options.uart == 2;
    std::ofstream script(script_path);
    script << "processor " << m_part->model << "\n"
           << "load " << quoted(hex_path) << "\n"
           << "frequency " << decimal(m_options.clock_hz) << "\n"
           << "module library " << quoted(m_options.bridge_module) << "\n"
           << "module load pty_bridge bridge\n"
           << "node bridge_tx\n"
           << "attach bridge_tx " << (second ? m_part->tx2_pin : m_part->tx_pin) << " bridge.tx\n"
           << "node bridge_rx\n"
           << "attach bridge_rx " << (second ? m_part->rx2_pin : m_part->rx_pin) << " bridge.rx\n"
           << "bridge.uart = " << m_options.uart << "\n"
           << "bridge.part = " << quoted(m_part->name) << "\n"
           << "bridge.link = " << quoted(m_options.link) << "\n"
           << "bridge.baud = " << static_cast<long long>(m_options.baud) << "\n"
           << "bridge.paced = " << (m_options.paced ? "true" : "false") << "\n"
           << "bridge.wait_for_host = " << (m_options.wait_for_host ? "true" : "false") << "\n"
           << "bridge.control_fd = " << control_fd_in_gpsim << "\n"
           << "bridge.bit_error_rate = " << decimal(m_options.bit_error_rate) << "\n"
           << "bridge.burst_rate = " << decimal(m_options.burst_rate) << "\n"
           << "bridge.burst_length = " << m_options.burst_length << "\n"
           << "bridge.error_seed = " << m_options.error_seed << "\n"
           << "bridge.error_direction = " << quoted(direction_name(m_options.errors_to)) << "\n"
           << "bridge.time_limit = " << m_options.time_limit.count() << "\n"
           << "bridge.idle_limit = " << decimal(m_options.idle_limit_s) << "\n"
           << "bridge.events = " << (m_options.on_event ? "true" : "false") << "\n"
           << "bridge.block_events = " << (m_options.block_events ? "true" : "false") << "\n"
           << "bridge.on_open = " << quoted(m_options.reset_on_open ? "reset" : "power_up") << "\n"
           << "bridge.follow_host_rate = " << (m_options.follow_host_rate ? "true" : "false") << "\n"
           << "bridge.stay_on = " << (m_options.stay_on ? "true" : "false") << "\n"
           << "bridge.config_image = " << quoted(config) << "\n"
           << "bridge.eeprom_image = " << quoted(eeprom_path) << "\n";
    if (!m_options.led_pin.empty())
        script << "node bridge_led\nattach bridge_led " << m_options.led_pin << " bridge.led\n"
               << "bridge.led_lit = " << quoted(m_options.led_active_low ? "low" : "high") << "\n";
    if (!m_options.rs485_pin.empty())
        script << "node bridge_de\nattach bridge_de " << m_options.rs485_pin << " bridge.de\n"
               << "bridge.rs485 = " << quoted(m_options.rs485_active_low ? "low" : "high") << "\n";
    if (m_options.program_seconds >= 0)
        script << "bridge.program_seconds = " << decimal(m_options.program_seconds) << "\n";
    if (!m_options.faults.empty())
        script << "bridge.faults = " << quoted(m_options.faults) << "\n";
    if (!m_options.stats_file.empty())
        script << "bridge.stats = " << quoted(m_options.stats_file) << "\n";
    if (!m_options.dump_dir.empty())
        script << "bridge.dump_dir = " << quoted(m_options.dump_dir) << "\n";
    // "finish" runs however the simulation ended, and "quit" ends gpsim, which would otherwise
    // wait for commands for ever.
    script << "bridge.connect = true\nrun\nbridge.finish = true\nquit\n";
    if (!script)
        throw std::runtime_error("cannot write " + script_path);
}

std::optional<std::string> gpsim_target::next_line(std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const std::size_t end = m_pending.find('\n');
        if (end != std::string::npos) {
            std::string line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd entry = {m_control, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[1024];
        const ssize_t n = read(m_control, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("gpsim ended unexpectedly\n" + last_lines(gpsim_output(), 10));
        m_pending.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string gpsim_target::await(const std::string& wanted, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const std::optional<std::string> line = next_line(deadline);
        if (!line)
            throw std::runtime_error("gpsim did not say \"" + wanted + "\" in time\n" + last_lines(gpsim_output(), 10));
        const std::string word = line->substr(0, line->find(' '));
        const std::string rest = line->size() > word.size() ? line->substr(word.size() + 1) : "";
        if (word == "report")
            m_last_report = rest;
        if (word == wanted)
            return rest;
        if (word == "error")
            throw std::runtime_error(rest); // the bridge's own words: gpsim's output adds nothing
        pass_on(*line);
    }
}

void gpsim_target::pass_on(const std::string& line) const
{
    static const char* const events[] = {"fault ", "block ", "said ", "ended", "host_left", "reset ", "first_byte ",
                                         "application ", "host_rate ", "transfer ", "led "};
    if (!m_options.on_event)
        return;
    for (const char* event : events)
        if (line.rfind(event, 0) == 0)
            m_options.on_event(line);
}

void gpsim_target::send(const std::string& command)
{
    const std::string line = command + "\n";
    // MSG_NOSIGNAL: a gpsim that has already ended must not take the test down with SIGPIPE.
    if (::send(m_control, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("gpsim is no longer listening (" + command + ")\n" + last_lines(gpsim_output(), 10));
}

void gpsim_target::start_now()
{
    send("start");
    await("running", std::chrono::steady_clock::now() + answer_limit);
}

bool gpsim_target::reset(reset_kind kind)
{
    const char* const names[] = {"power_up", "external", "brown_out"};
    send(std::string("reset ") + names[static_cast<int>(kind)]);
    return await("reset_done", std::chrono::steady_clock::now() + answer_limit) != "started";
}

void gpsim_target::dump()
{
    if (m_options.dump_dir.empty())
        throw std::runtime_error("no dump directory given");
    send("dump");
    await("dumped", std::chrono::steady_clock::now() + answer_limit);
}

gpsim_report gpsim_target::stop()
{
    if (!running())
        throw std::runtime_error("gpsim is not running");
    // It may have stopped by itself already (time limit, a fault in the firmware): then its
    // "stopped" is waiting to be read and the command goes nowhere.
    ::send(m_control, "stop\n", 5, MSG_NOSIGNAL);
    std::string reason;
    try {
        reason = await("stopped", std::chrono::steady_clock::now() + answer_limit);
    }
    catch (...) {
        end_process(std::chrono::milliseconds(0));
        remove_link();
        throw;
    }
    return finish_stop(reason);
}

std::optional<gpsim_report> gpsim_target::wait_stopped(std::chrono::milliseconds timeout)
{
    if (!running())
        throw std::runtime_error("gpsim is not running");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    try {
        for (;;) {
            const std::optional<std::string> line = next_line(deadline);
            if (!line)
                return std::nullopt;
            if (line->rfind("report ", 0) == 0)
                m_last_report = line->substr(7);
            else if (line->rfind("stopped ", 0) == 0)
                return finish_stop(line->substr(8));
            else
                pass_on(*line);
        }
    }
    catch (...) {
        end_process(std::chrono::milliseconds(0));
        remove_link();
        throw;
    }
}

gpsim_report gpsim_target::finish_stop(const std::string& reason)
{
    end_process(std::chrono::seconds(10));
    remove_link();
    return parse_report(m_last_report, reason);
}

gpsim_report gpsim_target::power_cycle()
{
    if (m_options.dump_dir.empty())
        throw std::runtime_error("a power cycle needs a dump directory");
    gpsim_report report = stop();
    m_options.hex_files.clear();
    m_options.from_dump = m_options.dump_dir;
    launch();
    return report;
}

std::string gpsim_target::gpsim_output() const
{
    std::ifstream in(m_work_dir + "/gpsim.log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void gpsim_target::end_process(std::chrono::milliseconds grace)
{
    if (m_control >= 0) {
        close(m_control);
        m_control = -1;
    }
    if (m_pid <= 0)
        return;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid || (done < 0 && errno != EINTR))
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(-m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    m_pid = -1;
}

void gpsim_target::remove_link() const
{
    // Only our link goes: whatever else has taken the name meanwhile stays.
    std::error_code error;
    if (!m_terminal.empty() && std::filesystem::is_symlink(m_options.link, error) &&
        std::filesystem::read_symlink(m_options.link, error).string() == m_terminal)
        std::filesystem::remove(m_options.link, error);
}

std::string find_gpsim()
{
    const char* path = std::getenv("PATH");
    std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string directory; std::getline(directories, directory, ':');) {
        const std::string candidate = (directory.empty() ? "." : directory) + "/gpsim";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

std::vector<std::uint8_t> read_dump_file(const std::string& dump_dir, const std::string& name)
{
    std::ifstream in(dump_dir + "/" + name, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + dump_dir + "/" + name);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
