#include "background_process.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

const std::string brimmet = BRIMMET_PATH;
const std::string tarlow = TARLOW_PATH;
const std::string pic18sim = PIC18SIM_PATH;
const std::string srec_cat = SREC_CAT_PATH;
const std::string socat = SOCAT_PATH;
const std::string examples = EXAMPLES_DIR;

constexpr int upload_limit_ms = 60000;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// One trip of a HEX file through the whole chain: converted by brimmet, sent by tarlow over a
// pseudo-terminal, programmed into pic18sim's part and compared there with the HEX file.
class upload_chain : public testing::Test
{
protected:
    void use_example(const std::string& name)
    {
        write_file(m_dir.file("app.hex"), read_file(examples + "/" + name));
    }

    // Every program byte from 0x200 to 0xFFFF and all 256 EEPROM bytes, random.
    void use_random_image()
    {
        ASSERT_FALSE(srec_cat.empty() || contains(srec_cat, "NOTFOUND")) << "srec_cat is missing (package srecord)";
        const process_result made =
            run_process(srec_cat, {"srec_cat", "-generate", "0x200", "0x10000", "-random", "-generate", "0xF00000",
                                   "0xF00100", "-random", "-o", m_dir.file("app.hex"), "-intel"});
        ASSERT_EQ(made.exit_code, 0) << made.err;
    }

    void convert()
    {
        const process_result converted = run_process(brimmet, {"brimmet", "18f", m_dir.file("app.hex")});
        ASSERT_EQ(converted.exit_code, 0) << converted.err;
    }

    // With no uploader_device, the target opens a pseudo-terminal and the uploader uses that.
    void upload(std::vector<std::string> options, std::string uploader_device = "")
    {
        convert();
        if (HasFatalFailure())
            return;
        options.insert(options.end(), {"--idle-limit", "20", "--expect", m_dir.file("app.hex"), "--output",
                                       m_dir.file("part.hex")});
        m_target.emplace(pic18sim, options, m_dir, "target");
        const std::string device = m_target->first_line(5000);
        ASSERT_FALSE(device.empty()) << m_target->err();
        if (uploader_device.empty())
            uploader_device = device;
        background_process uploader(tarlow, {m_dir.file("app.ldr"), uploader_device, "115200"}, m_dir, "uploader");
        m_uploader_exit = uploader.wait(upload_limit_ms);
        m_uploader_out = uploader.out();
        m_uploader_err = uploader.err();
        m_target_exit = m_target->wait(10000);
        m_target_out = m_target->out();
        m_target_err = m_target->err();
    }

    void expect_exact_part()
    {
        EXPECT_EQ(m_uploader_exit, 0) << m_uploader_err;
        EXPECT_TRUE(contains(m_uploader_out, "Upload was successful.")) << m_uploader_out;
        EXPECT_EQ(m_target_exit, 0) << m_target_err;
        EXPECT_TRUE(contains(m_target_out, "Verdict: MATCH.")) << m_target_out;
        // srec_cat's own comparison of what the part holds, as a second opinion on the verdict.
        if (!srec_cat.empty() && !contains(srec_cat, "NOTFOUND")) {
            const std::string srec_cmp = srec_cat.substr(0, srec_cat.rfind('/') + 1) + "srec_cmp";
            const std::vector<std::string> program_window = {"-fill", "0xFF", "0x200", "0x10000",
                                                             "-fill", "0xFF", "0xF00000", "0xF00100"};
            std::vector<std::string> argv = {"srec_cmp", m_dir.file("app.hex"), "-intel"};
            argv.insert(argv.end(), program_window.begin(), program_window.end());
            argv.insert(argv.end(), {m_dir.file("part.hex"), "-intel"});
            argv.insert(argv.end(), program_window.begin(), program_window.end());
            const process_result compared = run_process(srec_cmp, argv);
            EXPECT_EQ(compared.exit_code, 0) << compared.out << compared.err;
        }
    }

    void expect_abort(const char* message)
    {
        EXPECT_EQ(m_uploader_exit, 1) << m_uploader_out << m_uploader_err;
        EXPECT_TRUE(contains(m_uploader_err, message)) << m_uploader_err;
        EXPECT_FALSE(contains(m_uploader_out, "Upload was successful.")) << m_uploader_out;
        EXPECT_EQ(m_target_exit, 1) << m_target_err;
    }

    temp_dir m_dir;
    std::optional<background_process> m_target;
    int m_uploader_exit = -1;
    std::string m_uploader_out;
    std::string m_uploader_err;
    int m_target_exit = -1;
    std::string m_target_out;
    std::string m_target_err;
};

TEST_F(upload_chain, the_example_arrives_byte_exact)
{
    use_example("blink.hex");
    upload({});
    expect_exact_part();
    EXPECT_TRUE(contains(m_target_out, "Transfer complete: 9 blocks programmed (0 NAK sent")) << m_target_out;
}

// A serial device the target did not make itself: socat's pair of linked pseudo-terminals,
// which carries the bytes like a null-modem cable.
TEST_F(upload_chain, the_target_also_works_on_an_existing_serial_device)
{
    ASSERT_FALSE(socat.empty() || contains(socat, "NOTFOUND")) << "socat is missing (package socat)";
    const std::string target_end = m_dir.file("target_end");
    const std::string uploader_end = m_dir.file("uploader_end");
    background_process cable(socat, {"pty,raw,echo=0,link=" + target_end, "pty,raw,echo=0,link=" + uploader_end},
                             m_dir, "socat");
    for (int i = 0; i < 500 && !(file_exists(target_end) && file_exists(uploader_end)); ++i)
        usleep(10000);
    ASSERT_TRUE(file_exists(target_end) && file_exists(uploader_end)) << cable.err();
    use_example("blink.hex");
    upload({"--device", target_end, "--baud", "115200", "--nak", "3"}, uploader_end);
    expect_exact_part();
}

TEST_F(upload_chain, a_random_full_part_arrives_byte_exact)
{
    use_random_image();
    upload({});
    expect_exact_part();
    EXPECT_TRUE(contains(m_target_out, "Transfer complete: 1272 blocks programmed")) << m_target_out;
    EXPECT_TRUE(contains(m_target_out, "Written: 1016 of 1016 program blocks, 256 of 256 EEPROM bytes.")) << m_target_out;
}

// Nine faults of every kind the target can show, each costing the uploader one of its ten errors.
TEST_F(upload_chain, nine_faults_spread_over_the_transfer_still_give_an_exact_part)
{
    use_random_image();
    upload({"--nak", "1", "--corrupt", "150", "--reply", "400:0xff", "--reply", "401:0x43", "--silent", "700",
            "--nak", "1000", "--nak", "1000", "--corrupt", "1272", "--refuse-eot", "1"});
    expect_exact_part();
    EXPECT_TRUE(contains(m_target_out, "(6 NAK sent, 3 repeated blocks, 9 faults injected)")) << m_target_out;
    EXPECT_TRUE(contains(m_uploader_out, "Warning: Unexpected reply from receiver: 0xffffffff")) << m_uploader_out;
    EXPECT_TRUE(contains(m_uploader_out, "Warning: Timeout while waiting for response from receiver.")) << m_uploader_out;
    EXPECT_TRUE(contains(m_uploader_out, "Warning: Timeout or negative reply received for EOT.")) << m_uploader_out;
}

TEST_F(upload_chain, nine_faults_on_the_example_still_give_an_exact_part)
{
    use_example("blink.hex");
    upload({"--nak", "1", "--nak", "1", "--corrupt", "2", "--reply", "3:0x15", "--nak", "5", "--corrupt", "9",
            "--refuse-eot", "3"});
    expect_exact_part();
}

TEST_F(upload_chain, the_tenth_fault_ends_the_upload)
{
    use_random_image();
    upload({"--nak", "1", "--corrupt", "100", "--reply", "300:0x00", "--nak", "500", "--nak", "500", "--corrupt",
            "800", "--nak", "900", "--reply", "1000:0x15", "--nak", "1100", "--nak", "1200"});
    expect_abort("Error: Too many errors aborting.");
    EXPECT_TRUE(contains(m_target_out, "Transfer incomplete: the sender closed the line after 1199 blocks"))
        << m_target_out;
}

TEST_F(upload_chain, the_tenth_fault_on_the_eot_ends_the_upload)
{
    use_example("blink.hex");
    upload({"--nak", "2", "--corrupt", "4", "--refuse-eot", "8"});
    expect_abort("Error: Too many errors aborting.");
    EXPECT_TRUE(contains(m_target_out, "Transfer incomplete: the sender closed the line after 9 blocks"))
        << m_target_out;
}

TEST_F(upload_chain, a_hang_up_ends_the_upload_with_an_error_at_once)
{
    use_example("blink.hex");
    upload({"--hang-up-after", "3"});
    EXPECT_EQ(m_uploader_exit, 1) << m_uploader_out << m_uploader_err;
    // A closed pseudo-terminal fails the purge or the write that comes next.
    EXPECT_TRUE(contains(m_uploader_err, "Error while ")) << m_uploader_err;
    EXPECT_FALSE(contains(m_uploader_out, "Upload was successful.")) << m_uploader_out;
    EXPECT_EQ(m_target_exit, 1);
    EXPECT_TRUE(contains(m_target_out, "Transfer cut: the line was hung up, as asked, after 3 blocks")) << m_target_out;
}

} // namespace
