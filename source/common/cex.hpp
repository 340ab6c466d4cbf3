#pragma once

#include <string>

// The one exception type of both programs; thrown by throw_error, caught only in main.
class cex
{
public:
    explicit cex(std::string message) : m_message(std::move(message)) {}

    std::string message() const { return m_message; }

private:
    std::string m_message;
};
