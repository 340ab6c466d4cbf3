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
