#include "ready_made.hpp"

#include "cex.hpp"
#include "part_table.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace {

const std::vector<std::string> oscillator_preference = {"xtal-pll", "xtal", "intosc-pll", "intosc"};

std::vector<std::string> table_cells(const std::string& line)
{
    std::vector<std::string> cells;
    std::istringstream row(line);
    for (std::string cell; std::getline(row, cell, '|');) {
        const std::size_t first = cell.find_first_not_of(' ');
        const std::size_t last = cell.find_last_not_of(' ');
        cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    return cells;
}

double number_in(const std::string& text)
{
    std::string digits;
    for (const char c : text)
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '.')
            digits += c;
    return digits.empty() ? 0 : std::stod(digits);
}

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::optional<std::string> file_content(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string describe(const ready_made_file& file)
{
    char clock[32];
    std::snprintf(clock, sizeof clock, "%g MHz", file.clock_mhz);
    return file.name + "  (" + file.oscillator + ", " + clock + ", " + std::to_string(file.baud) + " Bd)";
}

std::size_t preference(const ready_made_file& file)
{
    return static_cast<std::size_t>(std::find(oscillator_preference.begin(), oscillator_preference.end(),
                                              file.oscillator) -
                                    oscillator_preference.begin());
}

} // namespace

std::vector<ready_made_file> read_ready_made_index(const std::string& directory)
{
    const std::map<std::string, std::string> oscillators = {
        {"crystal (HS)", "xtal"},
        {"crystal with the PLL", "xtal-pll"},
        {"internal oscillator", "intosc"},
        {"internal oscillator with the PLL", "intosc-pll"}};
    const std::string path = directory + "/INDEX.md";
    std::ifstream index(path);
    if (!index)
        throw cex("Error: Cannot read " + path + ": the ready-made bootloaders are not there (--firmware-dir names "
                  "their directory)");
    std::vector<ready_made_file> set;
    for (std::string line; std::getline(index, line);) {
        // "", file, part, oscillator, crystal, clock, rate, actual rate, error, size
        const std::vector<std::string> cells = table_cells(line);
        if (cells.size() < 10 || cells[1].size() < 4 || cells[1].compare(cells[1].size() - 4, 4, ".hex") != 0)
            continue;
        const auto oscillator = oscillators.find(cells[3]);
        if (cells[2].rfind("PIC", 0) != 0 || oscillator == oscillators.end())
            continue;
        set.push_back(ready_made_file{cells[1], lower(cells[2].substr(3)), oscillator->second, number_in(cells[4]),
                                      number_in(cells[5]), static_cast<int>(number_in(cells[6])), 1, "", ""});
    }
    if (set.empty())
        throw cex("Error: " + path + " lists no bootloader files");
    return set;
}

std::optional<ready_made_file> bootloader_named(const std::string& path)
{
    const std::string name = path.substr(path.find_last_of('/') + 1);
    const std::string prefix = "bootloader-";
    const std::string suffix = ".hex";
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    // PART-SOURCE[-pll]-CLOCKmhz[-usb]-BAUD, SOURCE xtalMHZ or intosc; a build with settings other
    // than the ready-made set's adds "+NAME=VALUE" for each, which says nothing of the clock or rate.
    std::string stem = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    int uart = 1;
    std::string led;
    std::string rs485;
    if (const std::size_t plus = stem.find('+'); plus != std::string::npos) {
        const std::string settings = stem.substr(plus) + "+";
        if (settings.find("++") != std::string::npos)
            return std::nullopt;
        // The serial port and the pins, unlike the other settings, say how the board is wired.
        if (settings.find("+uart=2+") != std::string::npos)
            uart = 2;
        for (const auto& [key, value] : {std::pair{std::string("+led="), &led}, std::pair{std::string("+rs485="), &rs485}})
            if (const std::size_t at = settings.find(key); at != std::string::npos)
                *value = settings.substr(at + key.size(), settings.find('+', at + 1) - at - key.size());
        stem.erase(plus);
    }
    std::vector<std::string> words;
    std::istringstream parts(stem);
    for (std::string word; std::getline(parts, word, '-');)
        words.push_back(word);
    const auto number = [](const std::string& text, double& value) {
        if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos ||
            std::count(text.begin(), text.end(), '.') > 1 || text.front() == '.' || text.back() == '.')
            return false;
        value = std::stod(text);
        return value > 0;
    };
    std::size_t at = 0;
    ready_made_file file;
    file.name = name;
    if (words.size() < 4)
        return std::nullopt;
    file.part = lower(words[at++]);
    bool known = false;
    for (const part_info& part : all_parts())
        known = known || part.gpasm_name() == file.part;
    if (!known)
        return std::nullopt;
    const std::string source = words[at++];
    if (source == "intosc")
        file.oscillator = "intosc";
    else if (source.rfind("xtal", 0) == 0 && number(source.substr(4), file.crystal_mhz))
        file.oscillator = "xtal";
    else
        return std::nullopt;
    if (at < words.size() && words[at] == "pll") {
        file.oscillator += "-pll";
        ++at;
    }
    const std::string unit = "mhz";
    if (at >= words.size() || words[at].size() <= unit.size() ||
        words[at].compare(words[at].size() - unit.size(), unit.size(), unit) != 0 ||
        !number(words[at].substr(0, words[at].size() - unit.size()), file.clock_mhz))
        return std::nullopt;
    ++at;
    if (at < words.size() && words[at] == "usb")
        ++at;
    double baud = 0;
    if (at + 1 != words.size() || words[at].find('.') != std::string::npos || !number(words[at], baud) ||
        baud > 10e6)
        return std::nullopt;
    file.baud = static_cast<int>(baud);
    file.uart = uart;
    file.led = led;
    file.rs485 = rs485;
    return file;
}

std::optional<ready_made_file> ready_made_copy(const std::string& path, const std::string& directory)
{
    const std::optional<std::string> content = file_content(path);
    if (!content)
        return std::nullopt;
    // Parts of one family share their files: the part the name mentions, if any.
    const std::string name = lower(path.substr(path.find_last_of('/') + 1));
    std::optional<ready_made_file> copy;
    for (const ready_made_file& file : read_ready_made_index(directory))
        if ((!copy || name.find(file.part) != std::string::npos) && file_content(directory + "/" + file.name) == content)
            copy = file;
    return copy;
}

std::string part_name_of(const std::string& text)
{
    std::string name = lower(text);
    if (name.rfind("pic", 0) == 0)
        name.erase(0, 3);
    else if (name.rfind("p", 0) == 0)
        name.erase(0, 1);
    std::string known;
    for (const part_info& part : all_parts()) {
        if (name == part.gpasm_name())
            return name;
        known += known.empty() ? "" : ", ";
        known += part.gpasm_name();
    }
    throw cex("Error: Unknown part " + text + "; pic18sim knows " + known);
}

std::string display_name(const std::string& part)
{
    std::string name = "PIC" + part;
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

ready_made_file choose_ready_made(const std::vector<ready_made_file>& set, const bootloader_wish& wish)
{
    std::vector<ready_made_file> fitting;
    std::string listing;
    for (const ready_made_file& file : set) {
        if (file.part != wish.part)
            continue;
        listing += "\n  " + describe(file);
        if (file.baud == wish.baud && (!wish.oscillator || file.oscillator == *wish.oscillator) &&
            (!wish.clock_mhz || std::fabs(file.clock_mhz - *wish.clock_mhz) < 1e-6))
            fitting.push_back(file);
    }
    if (fitting.empty()) {
        std::string wanted;
        if (wish.oscillator)
            wanted += *wish.oscillator + ", ";
        if (wish.clock_mhz) {
            char clock[32];
            std::snprintf(clock, sizeof clock, "%g MHz, ", *wish.clock_mhz);
            wanted += clock;
        }
        wanted += std::to_string(wish.baud) + " Bd";
        throw cex("Error: No ready-made bootloader for the " + display_name(wish.part) + " (" + wanted +
                  "); its files are:" + listing +
                  "\nChoose one with --clock, --oscillator and --baud, or give any bootloader HEX with --bootloader.");
    }
    return *std::min_element(fitting.begin(), fitting.end(), [](const ready_made_file& a, const ready_made_file& b) {
        if (preference(a) != preference(b))
            return preference(a) < preference(b);
        return a.clock_mhz > b.clock_mhz;
    });
}
