#pragma once

#include "xmodem.hpp"

#include <ostream>

// Shows the upload on a console: progress overwrites one line, each message starts a new one.
class console_observer final : public upload_observer
{
public:
    explicit console_observer(std::ostream& out) : m_out(out) {}

    void progress(std::int32_t done, std::int32_t total) override;
    void message(const char* format, ...) override PRINTF_FORMAT(2, 3);

private:
    std::ostream& m_out;
};
