#pragma once

#include "run_process.hpp"

#include <string>
#include <vector>

#include <sys/types.h>

// pic18sim running in the background for one test, its standard output and error going to
// files in the test's directory. The destructor kills it if it is still running.
class sim_process
{
public:
    sim_process(const std::string& program, const std::vector<std::string>& arguments, const temp_dir& dir);
    ~sim_process();

    sim_process(const sim_process&) = delete;
    sim_process& operator=(const sim_process&) = delete;

    // The first line of standard output, the device path; empty if none came within the time.
    std::string device(int timeout_ms);
    // The exit code, or -1 if the program was still running after timeout_ms (it is then killed).
    int wait(int timeout_ms);
    void signal(int number);

    std::string out() const;
    std::string err() const;

private:
    pid_t m_pid = -1;
    std::string m_out_path;
    std::string m_err_path;
};
