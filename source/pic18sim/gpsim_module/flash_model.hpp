#pragma once

#include "part_table.hpp"
#include "register_tap.hpp"

#include <gpsim/registers.h>
#include <gpsim/trigger.h>

#include <cstdint>
#include <memory>
#include <vector>

class instruction;

class _16bit_processor;
class flash_model;

// EECON1 and EECON2, put in place of gpsim's: they start the erases and
// writes the flash model carries out.
class eecon1_register : public sfr_register
{
public:
    eecon1_register(_16bit_processor& cpu, flash_model& model);
    void put(unsigned int new_value) override;
    void put_value(unsigned int new_value) override;
    unsigned int get() override { return value.get(); }
    void reset(RESET_TYPE type) override;

private:
    flash_model& m_model;
};

class eecon2_register : public sfr_register
{
public:
    eecon2_register(_16bit_processor& cpu, flash_model& model);
    void put(unsigned int new_value) override;
    void put_value(unsigned int new_value) override { put(new_value); }
    unsigned int get() override { return 0; }

private:
    flash_model& m_model;
};

// Program memory and data EEPROM writes as the part's data sheet describes them, in place of
// gpsim's model:
// - holding registers of the part's write block (8, 16, 32 or 64 bytes; gpsim has 8 on every
//   part): TBLWT fills the one TBLPTR's low bits name, a write programs the block TBLPTR's high
//   bits name and sets the holding registers back to 0xFF;
// - an erase (FREE) sets the 64-byte row at TBLPTR<21:6> to 0xFF, a write can only clear bits
//   (the cells AND the holding registers); flash never written reads 0xFF;
// - the part's own flash size: gpsim gives the 18F1220, 18F1320 and 18F14K22 twice theirs.
//   Beyond the end nothing is implemented: TBLRD reads 0 there (gpsim reads 0xFF) and the
//   CPU runs NOPs, erases and writes change nothing;
// - the part's data EEPROM, held here: gpsim gives the 18F2525 and 18F2620 256 bytes of their
//   1024, and the 18F2525, 18F2620 and 18F4620 no EEADRH (a write to it halts gpsim). On the
//   1 KiB parts EEADRH<1:0> and EEADR address it;
// - the CPU stalls for about 2 ms per erase or write and WR is clear afterwards (gpsim leaves
//   it set); an EEPROM write runs for about 4 ms with WR set, then clears WR and sets EEIF;
// - each operation needs WREN and the 0x55, 0xAA sequence in EECON2 right before WR is set.
// Changed program words are decoded straight into gpsim's program memory. Deleting an
// instruction object makes gpsim search its whole symbol table, which made an upload several
// times slower than the part itself: replaced objects are left in memory instead (gpsim's own
// teardown would delete them, so the rig ends gpsim with _exit), and the erased word's object
// of each address is decoded once and reused.
class flash_model : public TriggerObject
{
public:
    static constexpr unsigned row_bytes = flash_row_bytes;
    static constexpr double flash_stall_seconds = 0.002;
    static constexpr double eeprom_write_seconds = 0.004;

    flash_model(_16bit_processor& cpu, const part_info& part, std::vector<std::uint8_t> eeprom);
    ~flash_model() override;

    flash_model(const flash_model&) = delete;
    flash_model& operator=(const flash_model&) = delete;

    void callback() override;
    void callback_print() override;

    void eecon1_written(unsigned int new_value);
    void eecon2_written(unsigned int new_value);
    // A reset of the part: an erase or write under way stops unfinished (WRERR set, the cells as
    // they were), WREN and WR clear; a power-up clears EEPGD, CFGS and EEADRH too.
    void reset(RESET_TYPE type);

    std::uint64_t erases() const { return m_erases; }
    std::uint64_t writes() const { return m_writes; }
    std::uint64_t eeprom_writes() const { return m_eeprom_writes; }
    const std::vector<std::uint8_t>& eeprom() const { return m_eeprom; }

private:
    enum class operation { none, eeprom_write, row_erase, block_write };
    enum class unlock { none, have_55, ready };

    void start(unsigned int control);
    void finish();
    void erase_unprogrammed();
    unsigned eeprom_address() const;
    void store_word(unsigned index, unsigned value);
    void decode_into(unsigned index, unsigned value);
    std::uint32_t table_pointer() const;
    std::uint64_t cycles_for(double seconds) const;

    _16bit_processor& m_cpu;
    const part_info& m_part;
    unsigned m_latch_words;
    std::vector<std::uint8_t> m_eeprom;
    std::unique_ptr<register_tap> m_eeadrh;
    unsigned m_eeadrh_value = 0;
    eecon1_register m_eecon1;
    eecon2_register m_eecon2;
    Register* m_gpsim_eecon1;
    Register* m_gpsim_eecon2;
    unsigned m_eecon1_address;
    unsigned m_eecon2_address;
    unsigned* m_latches = nullptr; // gpsim's holding registers, 16 bits each, widened to 32
    std::vector<instruction*> m_erased; // each word's erased instruction, once decoded
    operation m_pending = operation::none;
    unlock m_unlock = unlock::none;
    std::uint32_t m_target = 0; // the first byte of the row or block
    unsigned m_eeprom_address = 0;
    unsigned m_eeprom_data = 0;
    bool m_warned_config = false;
    std::uint64_t m_erases = 0;
    std::uint64_t m_writes = 0;
    std::uint64_t m_eeprom_writes = 0;
};
