#include "control_channel.hpp"

#include <cstdio>
#include <utility>

#include <unistd.h>

control_channel::control_channel(std::string module_name, control_commands& commands)
    : m_module_name(std::move(module_name)), m_commands(commands)
{
}

void control_channel::tell(const std::string& message)
{
    if (m_fd >= 0) {
        const std::string line = message + "\n";
        // A runner that has gone away fails the write; the next poll notices it and stops.
        const ssize_t written = write(m_fd, line.data(), line.size());
        static_cast<void>(written);
        return;
    }
    std::printf("%s: %s\n", m_module_name.c_str(), message.c_str());
    std::fflush(stdout);
}

void control_channel::read()
{
    char buffer[256];
    const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
    if (n <= 0) {
        // The runner is gone: nobody would ever stop us.
        m_fd = -1;
        m_commands.stop_requested("control socket closed");
        return;
    }
    m_input.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = m_input.find('\n')) != std::string::npos;) {
        const std::string command = m_input.substr(0, end);
        m_input.erase(0, end + 1);
        run(command);
    }
}

void control_channel::run(const std::string& command)
{
    if (command == "start")
        m_commands.start_requested();
    else if (command == "stop")
        m_commands.stop_requested("request");
    else if (command == "reset power_up" || command == "reset external" || command == "reset brown_out")
        m_commands.reset_requested(command.substr(6));
    else if (command == "dump")
        m_commands.dump_requested();
    else
        tell("error unknown command " + command);
}
