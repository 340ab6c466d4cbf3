#pragma once

#include <string>

// A symbolic link to the line, so that the uploader can be given a fixed name. An existing
// link of that name is replaced, anything else there is left alone; the link is removed again
// when the guard goes, unless something else has taken its place meanwhile.
class symlink_guard
{
public:
    symlink_guard() = default;
    ~symlink_guard();

    symlink_guard(const symlink_guard&) = delete;
    symlink_guard& operator=(const symlink_guard&) = delete;

    void make(const std::string& link, const std::string& target);

private:
    std::string m_link;
    std::string m_target;
};
