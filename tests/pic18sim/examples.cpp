#include "examples.hpp"

#include <map>
#include <stdexcept>
#include <vector>

namespace {

const std::string source_dir = SOURCE_DIR;

} // namespace

std::string copy_example(const temp_dir& dir, const std::string& name)
{
    const std::string path = dir.file(name);
    write_file(path, read_file(source_dir + "/examples/" + name));
    return path;
}

std::string convert(const std::string& hex)
{
    const process_result converted = run_process(BRIMMET_PATH, {"brimmet", "18f", hex});
    if (converted.exit_code != 0)
        throw std::runtime_error("brimmet fails on " + hex + ": " + converted.err);
    return hex.substr(0, hex.rfind('.')) + ".ldr";
}

std::string build_greeting(const temp_dir& dir, const std::string& part, const std::string& oscillator,
                           long clock_hz, long crystal_hz, int baud, int uart)
{
    return build_application(dir, "examples/greeting.asm", part, oscillator, clock_hz, crystal_hz, baud, uart);
}

std::string build_application(const temp_dir& dir, const std::string& source, const std::string& part,
                              const std::string& oscillator, long clock_hz, long crystal_hz, int baud, int uart)
{
    // The source's OSCILLATOR, numbered as firmware/pic18_parts.inc numbers them.
    const std::map<std::string, int> oscillator_number = {{"xtal", 1}, {"xtal-pll", 2}, {"intosc", 3}, {"intosc-pll", 4}};
    const std::string stem = source.substr(source.rfind('/') + 1, source.rfind('.') - source.rfind('/') - 1);
    const std::string hex = dir.file(stem + "-" + part + ".hex");
    std::vector<std::string> argv = {"gpasm", "-p", "p" + part, "-I", source_dir + "/firmware",
                                     "-D", "OSCILLATOR=" + std::to_string(oscillator_number.at(oscillator)),
                                     "-D", "CLOCK_HZ=" + std::to_string(clock_hz),
                                     "-D", "BAUD=" + std::to_string(baud)};
    if (crystal_hz > 0)
        argv.insert(argv.end(), {"-D", "CRYSTAL_HZ=" + std::to_string(crystal_hz)});
    if (uart != 1)
        argv.insert(argv.end(), {"-D", "UART=" + std::to_string(uart)});
    argv.insert(argv.end(), {"-o", hex, source_dir + "/" + source});
    const process_result assembled = run_process("/usr/bin/gpasm", argv);
    if (assembled.exit_code != 0)
        throw std::runtime_error("gpasm fails on " + source + " for " + part + ":\n" + assembled.out + assembled.err);
    return hex;
}
