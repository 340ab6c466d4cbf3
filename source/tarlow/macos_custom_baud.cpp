#include "custom_baud.hpp"

#include <IOKit/serial/ioss.h>
#include <sys/ioctl.h>
#include <termios.h>

// macOS takes a rate without a speed constant only through IOSSIOSPEED, which sets input and
// output rate at once and fails when the driver cannot make it.
bool set_custom_baud(int fd, int baud)
{
    speed_t speed = static_cast<speed_t>(baud);
    return ioctl(fd, IOSSIOSPEED, &speed) == 0;
}
