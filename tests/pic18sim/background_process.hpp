#pragma once

#include "run_process.hpp"

#include <string>
#include <vector>

#include <sys/types.h>

// A program running in the background for one test, its standard output and error going to the
// files name.out and name.err in the test's directory. The destructor kills it if it still runs.
class background_process
{
public:
    background_process(const std::string& program, const std::vector<std::string>& arguments, const temp_dir& dir,
                       const std::string& name);
    ~background_process();

    background_process(const background_process&) = delete;
    background_process& operator=(const background_process&) = delete;

    // The first line of standard output (pic18sim's device path); empty if none came in time.
    std::string first_line(int timeout_ms);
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
