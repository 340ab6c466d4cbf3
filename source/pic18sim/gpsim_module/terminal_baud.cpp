// <asm/termbits.h> redefines struct termios and cannot share a file with <termios.h>.
#include "terminal_baud.hpp"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

double terminal_baud(int fd)
{
    termios2 settings;
    if (ioctl(fd, TCGETS2, &settings) != 0)
        return 0;
    return static_cast<double>(settings.c_ospeed);
}
