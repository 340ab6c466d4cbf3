#include "signals.hpp"

#include <csignal>
#include <cstring>

namespace {

volatile std::sig_atomic_t stop_flag = 0;
volatile std::sig_atomic_t dump_flag = 0;
volatile std::sig_atomic_t reset_flag = 0;
volatile std::sig_atomic_t power_cycle_flag = 0;

extern "C" void on_stop_signal(int)
{
    stop_flag = 1;
}

extern "C" void on_dump_signal(int)
{
    dump_flag = 1;
}

extern "C" void on_reset_signal(int)
{
    reset_flag = 1;
}

extern "C" void on_power_cycle_signal(int)
{
    power_cycle_flag = 1;
}

void handle(int number, void (*handler)(int))
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
}

} // namespace

void install_signal_handlers()
{
    handle(SIGINT, on_stop_signal);
    handle(SIGTERM, on_stop_signal);
    handle(SIGHUP, on_stop_signal);
    handle(SIGUSR1, on_dump_signal);
    handle(SIGUSR2, on_reset_signal);
    handle(SIGPWR, on_power_cycle_signal);
    // gpsim gone: its control socket's write fails instead of ending the program.
    std::signal(SIGPIPE, SIG_IGN);
}

bool stop_requested()
{
    return stop_flag != 0;
}

bool take_dump_request()
{
    if (dump_flag == 0)
        return false;
    dump_flag = 0;
    return true;
}

bool take_reset_request()
{
    if (reset_flag == 0)
        return false;
    reset_flag = 0;
    return true;
}

bool take_power_cycle_request()
{
    if (power_cycle_flag == 0)
        return false;
    power_cycle_flag = 0;
    return true;
}
