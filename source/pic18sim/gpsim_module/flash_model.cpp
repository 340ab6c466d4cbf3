#include "flash_model.hpp"

#include <gpsim/processor.h>
#include <gpsim/16bit-instructions.h>
#include <gpsim/16bit-processors.h>
#include <gpsim/breakpoints.h>
#include <gpsim/eeprom.h>
#include <gpsim/gpsim_time.h>
#include <gpsim/pic-instructions.h>
#include <gpsim/pir.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

constexpr unsigned control_bits = 0xDF; // bit 5 is not implemented
constexpr unsigned eepgd = EECON1::EEPGD;
constexpr unsigned cfgs = EECON1::CFGS;
constexpr unsigned free_bit = EECON1::FREE;
constexpr unsigned wren = EECON1::WREN;
constexpr unsigned wr = EECON1::WR;
constexpr unsigned rd = EECON1::RD;

constexpr unsigned erased_word = 0xFFFF;
// What the data sheets say reading beyond the implemented program memory returns.
constexpr unsigned unimplemented_word = 0x0000;
constexpr unsigned eeadrh_address = 0xFAA;

// gpsim keeps its holding registers in protected members of the table-write module; a member
// pointer taken in a derived class reaches them without touching gpsim's headers.
struct latch_access : EEPROM_EXTND
{
    static unsigned* EEPROM_EXTND::*array() { return &latch_access::write_latches; }
    static int EEPROM_EXTND::*count() { return &latch_access::num_write_latches; }
};

// TBLRD as gpsim has it, but a read from beyond the part's flash (below the ID locations at
// 0x200000) gives 0, as the data sheets say. gpsim reads 0xFF there, or program memory the
// part does not have (gpsim gives the 18F1220, 18F1320 and 18F14K22 twice theirs).
class part_tblrd : public TBLRD
{
public:
    part_tblrd(_16bit_processor& cpu, unsigned opcode, unsigned address, std::uint32_t flash_bytes)
        : TBLRD(&cpu, opcode, address), m_cpu(cpu), m_flash_bytes(flash_bytes)
    {
    }

    void execute() override
    {
        TBL_MODULE& tbl = m_cpu.tbl;
        std::uint32_t pointer = (tbl.tblptru.value.get() & 0x3F) << 16 | (tbl.tblptrh.value.get() & 0xFF) << 8 |
                                (tbl.tblptrl.value.get() & 0xFF);
        if ((opcode & 0x3) == 0x3) // TBLRD +*: the pointer moves before the read
            pointer = (pointer + 1) & 0x3FFFFF;
        TBLRD::execute();
        if (pointer >= m_flash_bytes && pointer < id_locations)
            m_cpu.tbl.tablat.value.put(unimplemented_word & 0xFF);
    }

private:
    static constexpr std::uint32_t id_locations = 0x200000;
    _16bit_processor& m_cpu;
    std::uint32_t m_flash_bytes;
};

bool is_tblrd(unsigned opcode)
{
    return (opcode & 0xFFFC) == 0x0008;
}

} // namespace

eecon1_register::eecon1_register(_16bit_processor& cpu, flash_model& model)
    : sfr_register(&cpu, "eecon1", "EE control 1 (pty bridge flash model)"), m_model(model)
{
}

void eecon1_register::put(unsigned int new_value)
{
    m_model.eecon1_written(new_value);
}

void eecon1_register::put_value(unsigned int new_value)
{
    m_model.eecon1_written(new_value);
}

void eecon1_register::reset(RESET_TYPE type)
{
    m_model.reset(type);
}

eecon2_register::eecon2_register(_16bit_processor& cpu, flash_model& model)
    : sfr_register(&cpu, "eecon2", "EE control 2 (pty bridge flash model)"), m_model(model)
{
}

void eecon2_register::put(unsigned int new_value)
{
    m_model.eecon2_written(new_value);
}

flash_model::flash_model(_16bit_processor& cpu, const part_info& part, std::vector<std::uint8_t> eeprom)
    : m_cpu(cpu), m_part(part), m_latch_words(part.write_block_bytes / 2), m_eeprom(std::move(eeprom)),
      m_eecon1(cpu, *this), m_eecon2(cpu, *this), m_eecon1_address(cpu.tbl.eecon1.address),
      m_eecon2_address(cpu.tbl.eecon2.address)
{
    if (m_eeprom.size() != part.eeprom_bytes)
        throw std::runtime_error("the data EEPROM image is " + std::to_string(m_eeprom.size()) + " bytes, not " +
                                 std::to_string(part.eeprom_bytes));
    if (cpu.program_memory_size() * 2 < part.flash_bytes)
        throw std::runtime_error("gpsim's program memory is smaller than the part's");
    if (part.has_eeadrh())
        m_eeadrh = std::make_unique<register_tap>(
            cpu, eeadrh_address, "eeadrh", [this] { return m_eeadrh_value; },
            [this](unsigned value) { m_eeadrh_value = value & ((m_part.eeprom_bytes - 1) >> 8); });
    if (m_eeadrh)
        m_eeadrh->on_reset([this](RESET_TYPE type) {
            if (type == POR_RESET)
                m_eeadrh_value = 0;
        });
    m_gpsim_eecon1 = cpu.registers[m_eecon1_address];
    m_gpsim_eecon2 = cpu.registers[m_eecon2_address];
    m_eecon1.address = m_eecon1_address;
    m_eecon2.address = m_eecon2_address;
    m_eecon1.value.put(m_gpsim_eecon1->get_value() & control_bits & ~(wr | rd));
    cpu.registers[m_eecon1_address] = &m_eecon1;
    cpu.registers[m_eecon2_address] = &m_eecon2;

    // gpsim frees its latch array with delete[]; ours takes its place the same way.
    unsigned*& latches = cpu.tbl.*latch_access::array();
    delete[] latches;
    latches = new unsigned[m_latch_words];
    for (unsigned i = 0; i < m_latch_words; ++i)
        latches[i] = erased_word;
    cpu.tbl.*latch_access::count() = static_cast<int>(m_latch_words);
    m_latches = latches;

    m_erased.assign(cpu.program_memory_size(), nullptr);
    erase_unprogrammed();
}

flash_model::~flash_model()
{
    get_cycles().clear_break(this);
    m_cpu.registers[m_eecon1_address] = m_gpsim_eecon1;
    m_cpu.registers[m_eecon2_address] = m_gpsim_eecon2;
}

void flash_model::erase_unprogrammed()
{
    // Words no HEX record gave are gpsim's shared invalid instruction, which reads 0x3FFF.
    const unsigned words = m_cpu.program_memory_size();
    const unsigned part_words = m_part.flash_bytes / 2;
    for (unsigned index = 0; index < words; ++index) {
        instruction* slot = m_cpu.program_memory[index];
        if (index >= part_words)
            store_word(index, unimplemented_word);
        else if (slot == &m_cpu.bad_instruction)
            store_word(index, erased_word);
        else if (is_tblrd(slot->get_opcode()))
            decode_into(index, slot->get_opcode());
    }
}

unsigned flash_model::eeprom_address() const
{
    return ((m_eeadrh_value << 8) | (m_cpu.tbl.eeadr.value.get() & 0xFF)) & (m_part.eeprom_bytes - 1);
}

void flash_model::eecon2_written(unsigned int new_value)
{
    if (new_value == 0x55)
        m_unlock = unlock::have_55;
    else if (new_value == 0xAA && m_unlock == unlock::have_55)
        m_unlock = unlock::ready;
    else
        m_unlock = unlock::none;
}

void flash_model::eecon1_written(unsigned int new_value)
{
    const unsigned old = m_eecon1.value.get();
    // Software can set WR and RD but never clear them; both are cleared by the hardware.
    m_eecon1.value.put((new_value & control_bits & ~(wr | rd)) | (old & wr));
    const bool unlocked = m_unlock == unlock::ready;
    m_unlock = unlock::none;
    if ((old & wr) != 0)
        return;
    if ((new_value & rd) != 0 && (new_value & (eepgd | cfgs)) == 0) {
        m_cpu.tbl.eedata.value.put(m_eeprom[eeprom_address()]);
        return;
    }
    if ((new_value & wr) != 0 && (new_value & wren) != 0 && unlocked)
        start(new_value);
}

void flash_model::start(unsigned int control)
{
    if ((control & cfgs) != 0) {
        if (!m_warned_config)
            std::fprintf(stderr, "pty bridge: configuration writes are not modelled; ignored\n");
        m_warned_config = true;
        return;
    }
    m_eecon1.value.put(m_eecon1.value.get() | wr);
    if ((control & eepgd) == 0) {
        m_eeprom_address = eeprom_address();
        m_eeprom_data = m_cpu.tbl.eedata.value.get() & 0xFF;
        m_pending = operation::eeprom_write;
        get_cycles().set_break(get_cycles().get() + cycles_for(eeprom_write_seconds), this);
        return;
    }
    const bool erase = (control & free_bit) != 0;
    m_target = table_pointer() & ~((erase ? row_bytes : m_part.write_block_bytes) - 1);
    m_pending = erase ? operation::row_erase : operation::block_write;
    // As gpsim does for its own flash writes: the CPU burns cycles (timers, the EUSART and the
    // bridge keep running) until the callback ends the stall.
    get_bp().set_pm_write();
    get_cycles().set_break(get_cycles().get() + cycles_for(flash_stall_seconds), this);
    m_cpu.pm_write();
}

void flash_model::callback()
{
    finish();
}

void flash_model::reset(RESET_TYPE type)
{
    constexpr unsigned wrerr = EECON1::WRERR;
    unsigned control = m_eecon1.value.get() & ~(wr | wren);
    if (m_pending != operation::none) {
        get_cycles().clear_break(this);
        if (m_pending != operation::eeprom_write)
            get_bp().clear_pm_write();
        m_pending = operation::none;
        control |= wrerr;
    }
    if (type == POR_RESET)
        control &= ~(eepgd | cfgs | wrerr);
    m_eecon1.value.put(control);
    m_unlock = unlock::none;
}

void flash_model::finish()
{
    const operation done = m_pending;
    m_pending = operation::none;
    unsigned control = m_eecon1.value.get() & ~wr;
    switch (done) {
    case operation::none:
        return;
    case operation::eeprom_write:
        m_eeprom[m_eeprom_address] = static_cast<std::uint8_t>(m_eeprom_data);
        m_eecon1.value.put(control);
        m_cpu.pir2->set_eeif();
        ++m_eeprom_writes;
        return;
    case operation::row_erase:
        if (m_target < m_part.flash_bytes) {
            for (unsigned i = 0; i < row_bytes / 2; ++i)
                store_word(m_target / 2 + i, erased_word);
        }
        control &= ~free_bit;
        ++m_erases;
        break;
    case operation::block_write:
        for (unsigned i = 0; i < m_latch_words; ++i) {
            if (m_target < m_part.flash_bytes) {
                const unsigned index = m_target / 2 + i;
                store_word(index, m_cpu.program_memory[index]->get_opcode() & m_latches[i] & 0xFFFF);
            }
            m_latches[i] = erased_word;
        }
        ++m_writes;
        break;
    }
    m_eecon1.value.put(control);
    get_bp().clear_pm_write();
}

void flash_model::callback_print()
{
    std::printf("pty bridge: flash model\n");
}

void flash_model::store_word(unsigned index, unsigned value)
{
    instruction* slot = m_cpu.program_memory[index];
    if (slot != &m_cpu.bad_instruction && slot->get_opcode() == value)
        return;
    decode_into(index, value);
    // A two-word instruction in front reads its second word once, when it first runs.
    if (index > 0 && m_cpu.program_memory[index - 1]->instruction_size() == 2)
        decode_into(index - 1, m_cpu.program_memory[index - 1]->get_opcode());
}

void flash_model::decode_into(unsigned index, unsigned value)
{
    // The replaced object is left alone, never deleted (see the class comment).
    if (value == erased_word && m_erased[index] != nullptr) {
        m_cpu.program_memory[index] = m_erased[index];
        return;
    }
    const unsigned address = static_cast<unsigned>(m_cpu.map_pm_index2address(static_cast<int>(index)));
    instruction* fresh = is_tblrd(value) ? new part_tblrd(m_cpu, value, address, m_part.flash_bytes)
                                         : m_cpu.disasm(address, value);
    m_cpu.program_memory[index] = fresh != nullptr ? fresh : &m_cpu.bad_instruction;
    if (value == erased_word)
        m_erased[index] = fresh;
}

std::uint32_t flash_model::table_pointer() const
{
    return (m_cpu.tbl.tblptru.value.get() & 0x3F) << 16 | (m_cpu.tbl.tblptrh.value.get() & 0xFF) << 8 |
           (m_cpu.tbl.tblptrl.value.get() & 0xFF);
}

std::uint64_t flash_model::cycles_for(double seconds) const
{
    return static_cast<std::uint64_t>(std::llround(seconds * get_cycles().instruction_cps()));
}
