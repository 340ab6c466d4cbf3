#pragma once

#include "examples.hpp"
#include "run_process.hpp"

#include <string>
#include <vector>

// pic18sim started as a user starts it in one terminal, and tarlow sending an image through its
// link from another.
struct upload_session
{
    std::string device;                // pic18sim's first line
    bool link_led_to_device = false;   // while pic18sim ran
    int sim_exit = -1;
    std::string sim_out;
    std::string sim_err;
    int tarlow_exit = -1;
    std::string tarlow_out;
    std::string tarlow_err;
    std::vector<std::string> warnings; // tarlow's "Warning: ..." lines, in order
};

// Runs pic18sim with the options and --link DIR/ttyPIC, then tarlow with the image at the rate.
upload_session upload(const temp_dir& dir, const std::string& image, std::vector<std::string> options,
                      int baud = 115200);

// What the greeting says once it runs.
std::string greeting_of(const std::string& part_name);

std::string ready_made_dir();
bool contains(const std::string& text, const std::string& part);
