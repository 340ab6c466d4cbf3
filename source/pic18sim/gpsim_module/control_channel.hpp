#pragma once

#include <string>

// What a runner can ask of the bridge over its control socket.
class control_commands
{
public:
    virtual ~control_commands() = default;
    virtual void start_requested() = 0;
    // kind: power_up, external or brown_out.
    virtual void reset_requested(const std::string& kind) = 0;
    virtual void dump_requested() = 0;
    virtual void stop_requested(const std::string& reason) = 0;
};

// The runner's control socket: lines in ("start", "stop", "dump", "reset KIND"), lines out.
// Without a socket, what the bridge tells goes to gpsim's console.
class control_channel
{
public:
    control_channel(std::string module_name, control_commands& commands);

    control_channel(const control_channel&) = delete;
    control_channel& operator=(const control_channel&) = delete;

    void attach(int fd) { m_fd = fd; }
    // -1 without a socket (or once the runner has gone).
    int fd() const { return m_fd; }
    void tell(const std::string& message);
    // Once poll says the socket is readable: takes what came and runs each whole line.
    void read();

private:
    void run(const std::string& command);

    std::string m_module_name;
    control_commands& m_commands;
    int m_fd = -1;
    std::string m_input;
};
