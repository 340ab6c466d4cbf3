#include "upload_session.hpp"

#include "background_process.hpp"

#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace {

const std::string source_dir = SOURCE_DIR;

std::string link_target(const std::string& link)
{
    char target[256] = {};
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "";
}

} // namespace

upload_session upload(const temp_dir& dir, const std::string& image, std::vector<std::string> options, int baud)
{
    const std::string link = dir.file("ttyPIC");
    options.insert(options.begin(), {"--link", link});
    upload_session session;
    background_process sim(PIC18SIM_PATH, options, dir, "sim");
    session.device = sim.first_line(20000);
    session.link_led_to_device = !session.device.empty() && link_target(link) == session.device;
    if (!session.device.empty()) {
        const process_result sent =
            run_process(TARLOW_PATH, {"tarlow", image, link, std::to_string(baud)}, std::chrono::seconds(120));
        session.tarlow_exit = sent.exit_code;
        session.tarlow_out = sent.out;
        session.tarlow_err = sent.err;
    }
    session.sim_exit = sim.wait(30000);
    session.sim_out = sim.out();
    session.sim_err = sim.err();
    // tarlow rewrites its progress line with carriage returns; warnings start lines of their own.
    std::string text = session.tarlow_out;
    for (char& c : text)
        if (c == '\r')
            c = '\n';
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t end = line.find_last_not_of(' ');
        if (line.rfind("Warning: ", 0) == 0)
            session.warnings.push_back(line.substr(0, end + 1));
    }
    return session;
}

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

std::string build_greeting(const temp_dir& dir, const std::string& part, int oscillator, long clock_hz,
                           long crystal_hz, int baud)
{
    const std::string hex = dir.file("greeting-" + part + ".hex");
    std::vector<std::string> argv = {"gpasm", "-p", "p" + part, "-I", source_dir + "/firmware",
                                     "-D", "OSCILLATOR=" + std::to_string(oscillator),
                                     "-D", "CLOCK_HZ=" + std::to_string(clock_hz),
                                     "-D", "BAUD=" + std::to_string(baud)};
    if (crystal_hz > 0)
        argv.insert(argv.end(), {"-D", "CRYSTAL_HZ=" + std::to_string(crystal_hz)});
    argv.insert(argv.end(), {"-o", hex, source_dir + "/examples/greeting.asm"});
    const process_result assembled = run_process("/usr/bin/gpasm", argv);
    if (assembled.exit_code != 0)
        throw std::runtime_error("gpasm fails on the greeting for " + part + ":\n" + assembled.out + assembled.err);
    return hex;
}

std::string greeting_of(const std::string& part_name)
{
    return "The program said: Hello from the " + part_name + ": the upload worked.\n";
}

std::string ready_made_dir()
{
    return source_dir + "/firmware/ready-made";
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}
