#pragma once
// The data memory of the 14-bit mid-range core as its debugger sees it: four banks of 128
// bytes, each byte named by its linear address bank * 128 + register. Several addresses are
// one register seen from more than one bank (the mirrored special registers and the common
// area 0x70-0x7F); the core keeps such a register once, at its canonical address, and reaches
// it from every alias through ADDRESS_MAP.

#include <array>
#include <cstdint>

namespace pic {

inline constexpr int BANK_BYTES = 128;
inline constexpr int DATA_BYTES = 512;
inline constexpr int PROGRAM_WORDS = 8192;
inline constexpr int STACK_LEVELS = 8;
inline constexpr int STACK_VIEW_BYTES = 2 * STACK_LEVELS;
inline constexpr uint16_t PC_MASK = 0x1FFF;
inline constexpr uint16_t WORD_MASK = 0x3FFF;
inline constexpr uint16_t BREAKPOINT_MARK = 0x4000;  // bit 14 of a downloaded program word
inline constexpr uint16_t ERASED_WORD = 0x3FFF;
inline constexpr uint16_t INTERRUPT_VECTOR = 0x0004;

// Canonical addresses of the registers the core gives a meaning.
enum Register : uint16_t {
  INDF = 0x00,
  TMR0 = 0x01,
  PCL = 0x02,
  STATUS = 0x03,
  FSR = 0x04,
  PORTA = 0x05,
  PORTB = 0x06,
  PORTC = 0x07,
  PORTD = 0x08,
  PORTE = 0x09,
  PCLATH = 0x0A,
  INTCON = 0x0B,
  PIR1 = 0x0C,
  PIR2 = 0x0D,
  TMR1L = 0x0E,
  TMR1H = 0x0F,
  T1CON = 0x10,
  TMR2 = 0x11,
  T2CON = 0x12,
  RCSTA = 0x18,
  TXREG = 0x19,
  RCREG = 0x1A,
  ADRESH = 0x1E,
  ADCON0 = 0x1F,
  OPTION_REG = 0x81,
  TRISA = 0x85,
  TRISB = 0x86,
  TRISC = 0x87,
  TRISD = 0x88,
  TRISE = 0x89,
  PIE1 = 0x8C,
  PIE2 = 0x8D,
  PR2 = 0x92,
  TXSTA = 0x98,
  SPBRG = 0x99,
  ADRESL = 0x9E,
  ADCON1 = 0x9F,
  EEDATA = 0x10C,
  EEADR = 0x10D,
  EEDATH = 0x10E,
  EEADRH = 0x10F,
  EECON1 = 0x18C,
  EECON2 = 0x18D,
};
inline constexpr int EEPROM_BYTES = 256;

// STATUS bits.
inline constexpr uint8_t ST_C = 0x01, ST_DC = 0x02, ST_Z = 0x04, ST_PD = 0x08, ST_TO = 0x10, ST_RP0 = 0x20,
                         ST_RP1 = 0x40, ST_IRP = 0x80;
inline constexpr uint8_t ST_FLAGS = ST_C | ST_DC | ST_Z;
// INTCON bits; each enable sits three bits above its flag.
inline constexpr uint8_t IC_RBIF = 0x01, IC_INTF = 0x02, IC_T0IF = 0x04, IC_RBIE = 0x08, IC_INTE = 0x10,
                         IC_T0IE = 0x20, IC_PEIE = 0x40, IC_GIE = 0x80;
// PCLATH<4:0>; bits 7-5 are not implemented and read 0.
inline constexpr uint8_t PCLATH_BITS = 0x1F;
// OPTION_REG bits.
inline constexpr uint8_t OPT_PS = 0x07, OPT_PSA = 0x08, OPT_T0SE = 0x10, OPT_T0CS = 0x20, OPT_INTEDG = 0x40,
                         OPT_RBPU = 0x80;
// The ports PORTA-PORTE (TRISA-TRISE 0x80 above them) and the pins each has; RA4 (T0CKI) is
// an open-drain output, RB0 the INT pin, RB7:RB4 the pins whose change sets RBIF.
inline constexpr int PORTS = 5;
inline constexpr uint8_t PORT_PINS[PORTS] = {0x3F, 0xFF, 0xFF, 0xFF, 0x07};
inline constexpr uint8_t RA4_T0CKI = 0x10, RB0_INT = 0x01, RB_CHANGE_PINS = 0xF0;
// EECON1 bits (6-4 are not implemented and read 0); PIR2's and PIE2's EEPROM write bit.
inline constexpr uint8_t EE_RD = 0x01, EE_WR = 0x02, EE_WREN = 0x04, EE_WRERR = 0x08, EE_EEPGD = 0x80;
inline constexpr uint8_t EECON1_BITS = EE_RD | EE_WR | EE_WREN | EE_WRERR | EE_EEPGD;
inline constexpr uint8_t PIR2_EEIF = 0x10;
// T1CON bits (T1CKPS is bits 5-4, the prescaler 1:2^value); PIR1's and PIE1's TMR1 bit.
inline constexpr uint8_t T1_ON = 0x01, T1_CS = 0x02;
inline constexpr uint8_t PIR1_TMR1IF = 0x01;
// T2CON bits (TOUTPS is bits 6-3, the postscaler 1:value+1; T2CKPS bits 1-0, 1:1, 1:4, 1:16);
// PIR1's and PIE1's TMR2 bit.
inline constexpr uint8_t T2_ON = 0x04, T2CON_BITS = 0x7F;
inline constexpr uint8_t PIR1_TMR2IF = 0x02;
// The USART's transmitter: TXSTA's and RCSTA's bits, PIR1's and PIE1's TX bit.
inline constexpr uint8_t TX_TRMT = 0x02, TX_BRGH = 0x04, TX_SYNC = 0x10, TX_TXEN = 0x20, TX_TX9 = 0x40;
inline constexpr uint8_t RC_SPEN = 0x80;
inline constexpr uint8_t PIR1_TXIF = 0x10;
// Its receiver: RCSTA's bits (FERR and OERR only the receiver sets), PIR1's and PIE1's RC bit.
inline constexpr uint8_t RC_RX9D = 0x01, RC_OERR = 0x02, RC_FERR = 0x04, RC_CREN = 0x10, RC_RX9 = 0x40;
inline constexpr uint8_t RCSTA_WRITABLE = 0xF8;  // RX9D, FERR and OERR are the receiver's
inline constexpr uint8_t PIR1_RCIF = 0x20;
// The ADC: ADCON0's bits (ADCS1:ADCS0 bits 7-6, CHS bits 5-3; bit 1 is not implemented),
// ADCON1's (PCFG bits 3-0), PIR1's and PIE1's AD bit.
inline constexpr uint8_t AD_ON = 0x01, AD_GO = 0x04, ADCON0_BITS = 0xFD;
inline constexpr uint8_t AD_ADCS2 = 0x40, AD_ADFM = 0x80, ADCON1_BITS = 0xCF;
inline constexpr uint8_t PIR1_ADIF = 0x40;
inline constexpr int ANALOG_CHANNELS = 8;

// The special registers that every bank, or two of them, share.
struct MirroredRegister {
  uint16_t canonical;
  uint8_t alias_count;
  uint16_t aliases[3];
};

inline constexpr std::array<MirroredRegister, 10> MIRRORED = {{
    {INDF, 3, {0x080, 0x100, 0x180}},
    {TMR0, 1, {0x101}},
    {PCL, 3, {0x082, 0x102, 0x182}},
    {STATUS, 3, {0x083, 0x103, 0x183}},
    {FSR, 3, {0x084, 0x104, 0x184}},
    {PORTB, 1, {0x106}},
    {PCLATH, 3, {0x08A, 0x10A, 0x18A}},
    {INTCON, 3, {0x08B, 0x10B, 0x18B}},
    {OPTION_REG, 1, {0x181}},
    {TRISB, 1, {0x186}},
}};

// What an access through an address involves beyond the byte at its canonical address.
inline constexpr uint8_t MAP_WRITE_HOOK = 0x01;  // a write does more (PCL, STATUS, TMR0, PCLATH, OPTION_REG)
inline constexpr uint8_t MAP_READ_HOOK = 0x02;   // a read is computed (PCL, EECON2)

struct MapEntry {
  uint16_t canonical;
  uint8_t flags;
};

constexpr std::array<MapEntry, DATA_BYTES> make_address_map() {
  std::array<MapEntry, DATA_BYTES> map{};
  for (int a = 0; a < DATA_BYTES; ++a) {
    // The common area: bank 0 holds it.
    const int reg = a % BANK_BYTES;
    map[size_t(a)] = {uint16_t(reg >= 0x70 ? reg : a), 0};
  }
  for (const MirroredRegister& m : MIRRORED) {
    uint8_t flags = 0;
    if (m.canonical == PCL) flags = MAP_WRITE_HOOK | MAP_READ_HOOK;
    if (m.canonical == STATUS || m.canonical == TMR0 || m.canonical == PCLATH || m.canonical == OPTION_REG ||
        m.canonical == INTCON || m.canonical == TRISB)
      flags = MAP_WRITE_HOOK;
    if (m.canonical == PORTB) flags = MAP_WRITE_HOOK | MAP_READ_HOOK;
    map[m.canonical] = {m.canonical, flags};
    for (int i = 0; i < m.alias_count; ++i) map[m.aliases[i]] = {m.canonical, flags};
  }
  // The data EEPROM's control registers, in bank 3 only.
  map[EECON1].flags = MAP_WRITE_HOOK;
  map[EECON2].flags = MAP_WRITE_HOOK | MAP_READ_HOOK;
  // TMR1 is counted from the cycles when it is read, so its bytes are computed.
  map[TMR1L].flags = map[TMR1H].flags = MAP_WRITE_HOOK | MAP_READ_HOOK;
  map[T1CON].flags = MAP_WRITE_HOOK;
  map[TMR2].flags = MAP_WRITE_HOOK | MAP_READ_HOOK;  // counted as TMR1 is
  map[T2CON].flags = map[PR2].flags = MAP_WRITE_HOOK;
  map[TXSTA].flags = map[RCSTA].flags = map[TXREG].flags = MAP_WRITE_HOOK;
  map[ADCON0].flags = MAP_WRITE_HOOK;
  map[RCREG].flags = MAP_READ_HOOK;  // a read takes the byte received
  // A port reads its pins; a write of it or of its TRIS may change them.
  for (int p = 0; p < PORTS; ++p) {
    map[PORTA + p].flags = MAP_WRITE_HOOK | MAP_READ_HOOK;
    map[TRISA + p].flags = MAP_WRITE_HOOK;
  }
  return map;
}

inline constexpr std::array<MapEntry, DATA_BYTES> ADDRESS_MAP = make_address_map();

// Power-on contents. Where the data sheet leaves a value open ("x"), the byte the host shows
// before the target's first reply, so the debugger's view does not jump when that reply
// comes. The core's other special registers start at 0; the rest of the register file keeps
// what it holds (0 in a new core), as RAM does.
struct RegisterValue {
  uint16_t address;
  uint8_t value;
};
inline constexpr uint8_t POWER_ON_W = 0xAA;
inline constexpr RegisterValue POWER_ON[] = {
    {TMR0, 0xBD},  {STATUS, 0x1C}, {FSR, 0x1C},   {PORTA, 0x03}, {OPTION_REG, 0xFF}, {TRISA, 0x3F},
    {TRISB, 0xFF}, {TRISC, 0xFF},  {TRISD, 0xFF}, {TRISE, 0x07},  {0x105, 0x03}, {0x185, 0x1F}, {0x188, 0x08},
    {PIR1, 0},     {PIR2, 0},      {PIE1, 0},     {PIE2, 0},     {EECON1, 0},    {T1CON, 0},
    {T2CON, 0},    {PR2, 0xFF},   {TXSTA, TX_TRMT}, {RCSTA, 0},
    {ADCON0, 0},   {ADCON1, 0},
};

// A reset other than power-on (the debugger's reset, the MCLR pin): value := (value & keep) | set.
struct RegisterReset {
  uint16_t address;
  uint8_t keep;
  uint8_t set;
};
inline constexpr RegisterReset RESET[] = {
    {STATUS, ST_TO | ST_PD | ST_FLAGS, 0}, {PCLATH, 0, 0},   {INTCON, IC_RBIF, 0},
    {OPTION_REG, 0, 0xFF},                {TRISA, 0, 0x3F}, {TRISB, 0, 0xFF},
    {TRISC, 0, 0xFF}, {TRISD, 0, 0xFF}, {TRISE, 0, 0x07},
    {PIR1, 0, 0}, {PIR2, 0, 0}, {PIE1, 0, 0}, {PIE2, 0, 0}, {T1CON, 0, 0},
    {T2CON, 0, 0}, {PR2, 0, 0xFF}, {TXSTA, 0, TX_TRMT}, {RCSTA, 0, 0},
    {ADCON0, 0, 0}, {ADCON1, 0, 0},
    {EECON1, EE_EEPGD | EE_WRERR, 0},  // WRERR set where the reset cut a write short (Engine::reset)
};

}  // namespace pic
