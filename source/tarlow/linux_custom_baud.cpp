// <asm/termbits.h> redefines struct termios and cannot share a file with <termios.h>.
#include "custom_baud.hpp"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

bool set_custom_baud(int fd, int baud)
{
    termios2 line;
    if (ioctl(fd, TCGETS2, &line) != 0)
        return false;
    line.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    line.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    line.c_ispeed = static_cast<speed_t>(baud);
    line.c_ospeed = static_cast<speed_t>(baud);
    if (ioctl(fd, TCSETS2, &line) != 0)
        return false;

    // Drivers that cannot make the rate substitute another one without failing the call.
    termios2 taken;
    return ioctl(fd, TCGETS2, &taken) == 0 && taken.c_ispeed == line.c_ispeed &&
           taken.c_ospeed == line.c_ospeed;
}
