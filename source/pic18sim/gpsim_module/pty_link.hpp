#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A pseudo-terminal whose terminal end is reached through a symbolic link. The terminal end is
// set raw and then closed again: while nobody holds it open the controlling end reports a
// hang-up, which is how the bridge sees the host arrive and leave.
class pty_link
{
public:
    // Refuses to replace anything at link_path but an older link of ours (one into /dev/pts).
    explicit pty_link(const std::string& link_path);
    ~pty_link();

    pty_link(const pty_link&) = delete;
    pty_link& operator=(const pty_link&) = delete;

    int fd() const { return m_master; }
    const std::string& terminal_path() const { return m_terminal; }
    const std::string& link_path() const { return m_link; }

    // True while some process holds the terminal end open.
    bool host_present() const;
    // The rate the host has set on its end (as it would on a serial port), in Bd; 0 if unknown.
    double host_baud() const;
    // Reads what the host has sent, without waiting; 0 when there is nothing (or no host).
    std::size_t read_some(std::uint8_t* buffer, std::size_t size);
    // Writes without waiting; returns how many bytes the terminal took.
    std::size_t write_some(const std::uint8_t* data, std::size_t size);
    // Throws away what was written to the terminal end and not read there: a host that has
    // closed it would otherwise leave it to whoever opens it next.
    void discard_unread();

private:
    int m_master = -1;
    std::string m_terminal;
    std::string m_link;
};
