#include "board_record.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

std::string clock_text(double mhz)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", mhz);
    return text;
}

} // namespace

void write_board_record(const std::string& directory, const board_record& board)
{
    const std::string path = directory + "/" + board_record_file;
    const std::string temporary = path + ".part";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "# The board this dump was taken from: pic18sim --from-dump powers it up so again.\n"
            << "part " << board.part << "\n"
            << "clock_mhz " << clock_text(board.clock_mhz) << "\n"
            << "baud " << board.baud << "\n";
        if (!board.bootloader.empty())
            out << "bootloader " << board.bootloader << "\n";
        out.close();
        if (!out)
            throw std::runtime_error("cannot write " + temporary);
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

std::optional<board_record> read_board_record(const std::string& directory)
{
    const std::string path = directory + "/" + board_record_file;
    std::error_code error;
    if (!std::filesystem::exists(path, error))
        return std::nullopt;
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    board_record board;
    bool has_part = false;
    bool has_clock = false;
    bool has_baud = false;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        const auto bad = [&]() {
            return std::runtime_error(path + " line " + std::to_string(number) + ": not a board's record: \"" + line +
                                      "\"");
        };
        char* end = nullptr;
        if (key == "part" && !value.empty() && value.find(' ') == std::string::npos) {
            board.part = value;
            has_part = true;
        }
        else if (key == "clock_mhz") {
            board.clock_mhz = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || !(board.clock_mhz > 0 && board.clock_mhz <= 100))
                throw bad();
            has_clock = true;
        }
        else if (key == "baud") {
            const long baud = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || baud < 300 || baud > 4000000)
                throw bad();
            board.baud = static_cast<int>(baud);
            has_baud = true;
        }
        else if (key == "bootloader" && !value.empty()) {
            board.bootloader = value;
        }
        else {
            throw bad();
        }
    }
    if (!has_part || !has_clock || !has_baud)
        throw std::runtime_error(path + ": not a board's record: it needs a part, clock_mhz and baud line");
    return board;
}
