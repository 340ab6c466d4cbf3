// termios2 reports every rate as a number, not only those with a speed constant; its header
// cannot share a file with <termios.h>.
#include "device_baud.hpp"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

int device_baud(int fd)
{
    termios2 line;
    if (ioctl(fd, TCGETS2, &line) != 0 || line.c_ispeed != line.c_ospeed)
        return -1;
    return static_cast<int>(line.c_ospeed);
}
