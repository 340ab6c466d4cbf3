#pragma once

#include <gpsim/registers.h>
#include <gpsim/trigger.h>

#include <cstdint>
#include <vector>

class instruction;

class _16bit_processor;
class flash_model;

// EECON1 and EECON2 of the 18F2620/4620, put in place of gpsim's: they start the erases and
// writes the flash model carries out.
class eecon1_register : public sfr_register
{
public:
    eecon1_register(_16bit_processor& cpu, flash_model& model);
    void put(unsigned int new_value) override;
    void put_value(unsigned int new_value) override;
    unsigned int get() override { return value.get(); }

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

// Program memory and data EEPROM writes as the 18F2620/4620 data sheet describes them, in place
// of gpsim's model:
// - 64 holding registers (gpsim has 8): TBLWT fills the one TBLPTR<5:0> names, a write programs
//   the 64-byte row at TBLPTR<21:6> and sets the holding registers back to 0xFF;
// - an erase (FREE) sets the row to 0xFF, a write can only clear bits (the cells AND the
//   holding registers); flash never written reads 0xFF;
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
    static constexpr unsigned row_bytes = 64;
    static constexpr unsigned program_bytes = 0x10000;
    static constexpr double flash_stall_seconds = 0.002;
    static constexpr double eeprom_write_seconds = 0.004;

    explicit flash_model(_16bit_processor& cpu);
    ~flash_model() override;

    flash_model(const flash_model&) = delete;
    flash_model& operator=(const flash_model&) = delete;

    void callback() override;
    void callback_print() override;

    void eecon1_written(unsigned int new_value);
    void eecon2_written(unsigned int new_value);

    std::uint64_t erases() const { return m_erases; }
    std::uint64_t writes() const { return m_writes; }
    std::uint64_t eeprom_writes() const { return m_eeprom_writes; }

private:
    enum class operation { none, eeprom_write, row_erase, row_write };
    enum class unlock { none, have_55, ready };

    void start(unsigned int control);
    void finish();
    void erase_unprogrammed();
    void store_word(unsigned index, unsigned value);
    void decode_into(unsigned index, unsigned value);
    std::uint32_t table_pointer() const;
    std::uint64_t cycles_for(double seconds) const;

    _16bit_processor& m_cpu;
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
    std::uint32_t m_row = 0;
    unsigned m_eeprom_address = 0;
    unsigned m_eeprom_data = 0;
    bool m_warned_config = false;
    std::uint64_t m_erases = 0;
    std::uint64_t m_writes = 0;
    std::uint64_t m_eeprom_writes = 0;
};
