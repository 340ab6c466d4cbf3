#include "baud_rate.hpp"
#include "comm_port.hpp"
#include "console_observer.hpp"
#include "xmodem.hpp"

#include "console.hpp"
#include "throw_error.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

const char* const usage_tail = " <file_name> <comm_device> <baud_rate>";
constexpr std::uint32_t read_timeout_constant = 0;
constexpr std::uint32_t read_timeout_multiplier = 3000;

void run(int argc, char* argv[], upload_observer& observer)
{
    if (argc != 4)
        throw_error("Error: Bad command line arguments");
    const std::string file_name = argv[1];
    const std::string comm_device = argv[2];
    const std::string baud_rate = argv[3];

    std::ifstream file(file_name, std::ios::binary);
    // A directory opens as a stream on POSIX, then reads as nothing; on Windows it does not open.
    std::error_code ignored;
    if (!file || std::filesystem::is_directory(file_name, ignored))
        throw_error("Error: Cannot open input file %s", file_name.c_str());
    file.seekg(0, std::ios::end);
    std::streamoff end = file.tellg();
    if (end < 0)
        end = 0;
    if (end == 0)
        throw_error("Error: Input file is empty.");
    if (end > max_upload_length)
        throw_error("Error: Input file is too large.");
    const auto length = static_cast<std::int32_t>(end);
    file.seekg(0, std::ios::beg);

    comm_port port;
    port.open(comm_device.c_str(), baud_rate_from(baud_rate.c_str()), read_timeout_constant, read_timeout_multiplier);
    xmodem_upload(port, file, length, observer);
}

} // namespace

int main(int argc, char* argv[])
{
    set_console_buffering();
    console_observer observer(std::cout);
    int exit_code = 0;
    try {
        run(argc, argv, observer);
    }
    catch (const cex& error) {
        report_error(std::cerr, error, argc > 0 ? argv[0] : "tarlow", usage_tail);
        exit_code = 1;
    }
    std::cout << std::endl;
    return exit_code;
}
