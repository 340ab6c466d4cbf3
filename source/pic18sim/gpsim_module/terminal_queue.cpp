#include "terminal_queue.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

void discard_terminal_input(const std::string& terminal_path)
{
    // Once a reader has had the terminal end open, TCOFLUSH on the controlling end no longer
    // reaches what is queued there: only a flush on the terminal end itself does. A host that
    // left the port exclusive (killed before it could undo TIOCEXCL) keeps others out; root
    // gets in all the same.
    const int terminal = open(terminal_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (terminal < 0)
        return;
    tcflush(terminal, TCIFLUSH);
    close(terminal);
}
