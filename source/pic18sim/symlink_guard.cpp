#include "symlink_guard.hpp"

#include "throw_error.hpp"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

bool links_to(const std::string& link, const std::string& target)
{
    char buffer[4096];
    const ssize_t length = readlink(link.c_str(), buffer, sizeof buffer);
    return length >= 0 && std::string(buffer, static_cast<std::size_t>(length)) == target;
}

} // namespace

symlink_guard::~symlink_guard()
{
    if (!m_link.empty() && links_to(m_link, m_target))
        unlink(m_link.c_str());
}

void symlink_guard::make(const std::string& link, const std::string& target)
{
    struct stat status;
    if (lstat(link.c_str(), &status) == 0) {
        if (!S_ISLNK(status.st_mode))
            throw_error("Error: %s exists and is not a symbolic link; not replacing it", link.c_str());
        if (unlink(link.c_str()) != 0)
            throw_error("Error: Cannot remove the old link %s: %s", link.c_str(), std::strerror(errno));
    }
    if (symlink(target.c_str(), link.c_str()) != 0)
        throw_error("Error: Cannot make the link %s: %s", link.c_str(), std::strerror(errno));
    m_link = link;
    m_target = target;
}
