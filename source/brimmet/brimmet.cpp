/*
 * Turns a HEX file named on the command line into a loader image beside it. main sets up
 * buffering, then run checks the arguments, opens both files and lets the image builder pull bytes
 * from the reader and write records. Any cex thrown on the way reaches main, which reports it and
 * returns 1.
 */
#include "intel_hex_reader.hpp"
#include "pic18_image_builder.hpp"

#include "console.hpp"
#include "throw_error.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

const char* const usage_tail = " 16f|18f filename.hex";

// Folds only A to Z in text, so lower_case must already be in lower case.
bool equals_ignoring_case(const std::string& text, const char* lower_case)
{
    std::size_t i = 0;
    for (; i < text.size() && lower_case[i] != '\0'; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_case[i])
            return false;
    }
    // Both strings must end together: ".he" and ".hexx" are refused.
    return i == text.size() && lower_case[i] == '\0';
}

void run(int argc, char* argv[])
{
    // The words "Bad command" in these messages make report_error add the usage lines.
    if (argc != 3)
        throw_error("Error: Bad command line arguments");

    const std::string family = argv[1];
    if (family != "18f" && family != "16f")
        throw_error("Error: Bad command line.");

    const std::string input_name = argv[2];
    const std::size_t dot = input_name.rfind('.');
    if (dot == std::string::npos || !equals_ignoring_case(input_name.substr(dot), ".hex"))
        throw_error("Error: Bad command line: input file name, name must end with .hex");
    // The last dot counts, so "a.b.HEX" gives "a.b.ldr".
    const std::string output_name = input_name.substr(0, dot) + ".ldr";

    std::ifstream input(input_name);
    // A directory opens as a stream on POSIX, then reads as nothing; on Windows it does not open.
    std::error_code ignored;
    if (!input || std::filesystem::is_directory(input_name, ignored))
        throw_error("Error: Cannot open input file %s", input_name.c_str());
    intel_hex_reader reader(input);

    // Binary mode keeps Windows from expanding each 0x0A byte to two. Opening comes after the
    // input checks, so a missing input leaves an old image intact.
    std::ofstream output(output_name, std::ios::binary | std::ios::trunc);
    if (!output)
        throw_error("Error: Cannot open output file %s", output_name.c_str());

    if (family == "16f")
        throw_error("Error: pic16 support is not implemented");
    pic18_image_builder builder;
    builder.convert(reader, output);

    // A full disk must never be reported as a successful conversion.
    output.close();
    if (output.fail())
        throw_error("Error: Cannot write output file %s", output_name.c_str());

    std::cout << "Conversion was successful. Output file is: " << output_name << std::endl;
}

} // namespace

int main(int argc, char* argv[])
{
    set_console_buffering();
    try {
        run(argc, argv);
    }
    catch (const cex& error) {
        report_error(std::cerr, error, argc > 0 ? argv[0] : "brimmet", usage_tail);
        return 1;
    }
    return 0;
}
