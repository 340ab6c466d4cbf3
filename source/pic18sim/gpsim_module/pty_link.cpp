#include "pty_link.hpp"
#include "terminal_baud.hpp"
#include "terminal_queue.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

std::runtime_error system_error(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

std::string link_target(const std::string& path)
{
    char buffer[4096];
    const ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
    return length < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(length));
}

void clear_old_link(const std::string& path)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return;
    if (!S_ISLNK(status.st_mode))
        throw std::runtime_error(path + " exists and is not a symbolic link; not replacing it");
    if (link_target(path).rfind("/dev/pts/", 0) != 0)
        throw std::runtime_error(path + " is a symbolic link to " + link_target(path) +
                                 ", not to a pseudo-terminal; not replacing it");
    if (unlink(path.c_str()) != 0)
        throw system_error("cannot remove the old link " + path);
}

} // namespace

pty_link::pty_link(const std::string& link_path)
{
    int terminal = -1;
    char name[256];
    if (openpty(&m_master, &terminal, name, nullptr, nullptr) != 0)
        throw system_error("cannot open a pseudo-terminal");
    m_terminal = name;
    termios settings;
    bool raw_ok = tcgetattr(terminal, &settings) == 0;
    if (raw_ok) {
        cfmakeraw(&settings);
        raw_ok = tcsetattr(terminal, TCSANOW, &settings) == 0;
    }
    close(terminal);
    if (!raw_ok || fcntl(m_master, F_SETFL, O_NONBLOCK) != 0) {
        const auto error = system_error("cannot set up " + m_terminal);
        close(m_master);
        throw error;
    }
    try {
        clear_old_link(link_path);
        if (symlink(m_terminal.c_str(), link_path.c_str()) != 0)
            throw system_error("cannot make the link " + link_path);
    }
    catch (...) {
        close(m_master);
        throw;
    }
    m_link = link_path;
}

pty_link::~pty_link()
{
    // Something else may have taken the name meanwhile: only our own link goes.
    if (link_target(m_link) == m_terminal)
        unlink(m_link.c_str());
    close(m_master);
}

bool pty_link::host_present() const
{
    pollfd entry = {m_master, POLLIN, 0};
    return poll(&entry, 1, 0) >= 0 && (entry.revents & POLLHUP) == 0;
}

std::size_t pty_link::read_some(std::uint8_t* buffer, std::size_t size)
{
    const ssize_t n = read(m_master, buffer, size);
    // EIO is the host having closed its end; EAGAIN nothing to read.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t pty_link::write_some(const std::uint8_t* data, std::size_t size)
{
    const ssize_t n = write(m_master, data, size);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void pty_link::discard_unread()
{
    discard_terminal_input(m_terminal);
}

double pty_link::host_baud() const
{
    return terminal_baud(m_master);
}
