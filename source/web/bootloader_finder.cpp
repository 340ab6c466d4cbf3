#include "bootloader_finder.hpp"
#include "json_text.hpp"

#include <cstdlib>
#include <map>
#include <sstream>

namespace {

// The cells of a Markdown table row, trimmed: "| a | b |" gives a, b.
std::vector<std::string> cells_of(const std::string& line)
{
    std::vector<std::string> cells;
    if (line.size() < 2 || line.front() != '|')
        return cells;
    std::size_t start = 1;
    for (std::size_t bar = line.find('|', start); bar != std::string::npos; bar = line.find('|', start)) {
        std::string cell = line.substr(start, bar - start);
        const std::size_t first = cell.find_first_not_of(' ');
        const std::size_t last = cell.find_last_not_of(' ');
        cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
        start = bar + 1;
    }
    return cells;
}

std::vector<std::string> split(const std::string& text, const std::string& separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
        parts.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

std::string upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

struct part_config
{
    std::string bits;
    std::string borv_fast; // above 25 MHz
    std::string borv_slow; // at 25 MHz or below
};

// The data sheets ask for the higher brown-out voltage above 25 MHz.
constexpr int borv_clock_limit_mhz = 25;

} // namespace

std::vector<ready_made_file> read_ready_made(const std::string& index_md, const std::string& parts_txt)
{
    // part -> "TX RC6, RX RC7", from the lines "part NAME family model flash eeprom write tx rx ...
    std::map<std::string, std::string> pins;
    std::istringstream parts(parts_txt);
    for (std::string line; std::getline(parts, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;)
            fields.push_back(word);
        if (fields.size() >= 9 && fields[0] == "part")
            pins["PIC" + upper(fields[1])] = "TX " + fields[7] + ", RX " + fields[8];
    }

    std::map<std::string, part_config> configs;
    std::vector<ready_made_file> files;
    std::istringstream index(index_md);
    for (std::string line; std::getline(index, line);) {
        const std::vector<std::string> cells = cells_of(line);
        // | file | part | oscillator | crystal | clock | line rate | actual rate | error | size |
        if (cells.size() == 9 && cells[0].rfind("bootloader-", 0) == 0) {
            ready_made_file file;
            file.file = cells[0];
            file.part = cells[1];
            file.oscillator = cells[2];
            file.crystal = cells[3];
            file.clock = cells[4];
            file.rate = cells[5];
            file.actual_rate = cells[6];
            file.rate_error = cells[7];
            files.push_back(file);
        }
        // | parts | configuration bits | BORV above 25 MHz | BORV at 25 MHz or below | the watchdog on |
        else if (cells.size() == 5 && cells[0].rfind("PIC18", 0) == 0 && cells[2].rfind("BORV=", 0) == 0) {
            for (const std::string& part : split(cells[0], ", "))
                configs[part] = part_config{cells[1], cells[2], cells[3]};
        }
    }
    for (ready_made_file& file : files) {
        const auto config = configs.find(file.part);
        if (config != configs.end()) {
            const int clock_mhz = std::atoi(file.clock.c_str());
            file.config = config->second.bits + ", " +
                          (clock_mhz > borv_clock_limit_mhz ? config->second.borv_fast : config->second.borv_slow);
        }
        const auto pin = pins.find(file.part);
        if (pin != pins.end())
            file.pins = pin->second;
    }
    return files;
}

std::string ready_made_json(const std::vector<ready_made_file>& files)
{
    std::string out = "[";
    for (std::size_t i = 0; i < files.size(); ++i) {
        const ready_made_file& f = files[i];
        out += i == 0 ? "{" : ",{";
        const std::pair<const char*, const std::string*> fields[] = {
            {"file", &f.file},   {"part", &f.part},           {"oscillator", &f.oscillator},
            {"crystal", &f.crystal}, {"clock", &f.clock},     {"rate", &f.rate},
            {"actual_rate", &f.actual_rate}, {"rate_error", &f.rate_error}, {"config", &f.config},
            {"pins", &f.pins}};
        bool first = true;
        for (const auto& [name, value] : fields) {
            if (!first)
                out += ',';
            first = false;
            append_json_string(out, name);
            out += ':';
            append_json_string(out, *value);
        }
        out += '}';
    }
    out += ']';
    return out;
}
