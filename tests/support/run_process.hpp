#pragma once

#include <chrono>
#include <string>
#include <vector>

struct process_result
{
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs a program as a user would from a shell: argv[0] is what the program sees as its name,
// path is what is started. Standard input is empty; standard output and error are captured apart.
// A program still running after time_limit is killed, and says so on its standard error.
process_result run_process(const std::string& path, const std::vector<std::string>& argv,
                           std::chrono::seconds time_limit = std::chrono::seconds(60));

// A fresh, empty directory under the system's temporary directory, removed by the destructor.
class temp_dir
{
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);
