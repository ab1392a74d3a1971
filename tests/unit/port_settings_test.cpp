// Line settings: range check, derived line and timeouts, the reserved
// rewrite, and the device-control-block fields the open changes.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/dcb_fields.h"
#include "port/settings.h"

namespace tvk {
namespace {

// Settings in range for every field: 9600 baud, 8 data bits, no parity, one stop bit, then the
// timeouts, the retry limit and two reserved fields. Tests change single fields of a copy, so a
// refusal can be traced to the field changed.
tvk_comprm valid() { return tvk_comprm{3, 0, 0, 1, 100, 1000, 3, 0, 0}; }

// Same field names and layout as the Win32 DCB.
struct mirror_dcb {
    uint32_t DCBlength;
    uint32_t BaudRate;
    // The bit-field widths from here to fDummy2 add up to 32, one full word. With the two words
    // before it, three 16-bit fields, eight single bytes and the last 16-bit field, the structure
    // comes to 28 bytes, the DCBlength used below.
    uint32_t fBinary : 1;
    uint32_t fParity : 1;
    uint32_t fOutxCtsFlow : 1;
    uint32_t fOutxDsrFlow : 1;
    uint32_t fDtrControl : 2;
    uint32_t fDsrSensitivity : 1;
    uint32_t fTXContinueOnXoff : 1;
    uint32_t fOutX : 1;
    uint32_t fInX : 1;
    uint32_t fErrorChar : 1;
    uint32_t fNull : 1;
    uint32_t fRtsControl : 2;
    uint32_t fAbortOnError : 1;
    uint32_t fDummy2 : 17;
    uint16_t wReserved;
    uint16_t XonLim;
    uint16_t XoffLim;
    uint8_t ByteSize;
    uint8_t Parity;
    uint8_t StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    uint16_t wReserved1;
};

// Every field the opposite of what the open sets, as a driver might report it.
mirror_dcb driver_dcb() {
    mirror_dcb d{};
    d.DCBlength = 28;
    d.BaudRate = 110;
    d.fBinary = 0;
    d.fParity = 0;
    d.fOutxCtsFlow = 1;
    d.fOutxDsrFlow = 1;
    d.fDtrControl = 2;
    d.fDsrSensitivity = 1;
    d.fTXContinueOnXoff = 0;
    d.fOutX = 1;
    d.fInX = 1;
    d.fErrorChar = 1;
    d.fNull = 1;
    d.fRtsControl = 2;
    d.fAbortOnError = 1;
    // A mixed pattern that fits the 17 bits, so a write spilling over from the neighbouring flags
    // would show.
    d.fDummy2 = 0x1ABCD;
    d.wReserved = 0x5A5A;
    d.XonLim = 2048;
    d.XoffLim = 512;
    d.ByteSize = 5;
    d.Parity = 4;
    // 1 is ONE5STOPBITS in the Win32 numbering, a value the open must replace.
    d.StopBits = 1;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    d.ErrorChar = '?';
    d.EofChar = 0x1A;
    d.EvtChar = 0x7E;
    d.wReserved1 = 0xA5A5;
    return d;
}

TEST(DcbFields, SetsExactlyTheOpenFieldsAndKeepsTheRest) {
    mirror_dcb d = driver_dcb();
    set_dcb_fields(d, line_params{19200, 7, PARITY_EVEN, TWO_STOP_BITS});
    EXPECT_EQ(d.BaudRate, 19200u);
    EXPECT_EQ(d.fBinary, 1u);
    EXPECT_EQ(d.fParity, 1u);
    EXPECT_EQ(d.fOutxCtsFlow, 0u);
    EXPECT_EQ(d.fOutxDsrFlow, 0u);
    // 1 is DTR_CONTROL_ENABLE, which holds the line up; the driver's 2 was handshake control.
    // fRtsControl below follows the same numbering.
    EXPECT_EQ(d.fDtrControl, 1u);
    EXPECT_EQ(d.fDsrSensitivity, 0u);
    EXPECT_EQ(d.fTXContinueOnXoff, 1u);
    EXPECT_EQ(d.fOutX, 0u);
    EXPECT_EQ(d.fInX, 0u);
    EXPECT_EQ(d.fErrorChar, 0u);
    EXPECT_EQ(d.fNull, 0u);
    EXPECT_EQ(d.fRtsControl, 1u);
    EXPECT_EQ(d.fAbortOnError, 0u);
    EXPECT_EQ(d.XonLim, 0u);
    EXPECT_EQ(d.XoffLim, 256u);
    EXPECT_EQ(d.ByteSize, 7u);
    EXPECT_EQ(d.Parity, 2u);
    EXPECT_EQ(d.StopBits, 2u);
    // Untouched: as the driver reported them.
    const mirror_dcb before = driver_dcb();
    // Compared with a second, fresh driver_dcb, so the expected values are not ones set_dcb_fields
    // has touched.
    EXPECT_EQ(d.DCBlength, before.DCBlength);
    EXPECT_EQ(d.fDummy2, before.fDummy2);
    EXPECT_EQ(d.wReserved, before.wReserved);
    EXPECT_EQ(d.XonChar, before.XonChar);
    EXPECT_EQ(d.XoffChar, before.XoffChar);
    EXPECT_EQ(d.ErrorChar, before.ErrorChar);
    EXPECT_EQ(d.EofChar, before.EofChar);
    EXPECT_EQ(d.EvtChar, before.EvtChar);
    EXPECT_EQ(d.wReserved1, before.wReserved1);
}

// The first four settings are codes, not plain values. In {1, 1, 1, 2}, speed index 1 gives 2400,
// data bits index 1 gives 7, parity 1 stays 1, and 2 stop bits become line code 2. One stop bit
// becomes code 0.
struct derive_case {
    tvk_comprm in;
    line_params line;
};
constexpr derive_case derive_cases[] = {
    {{0, 0, 0, 1, 30, 500, 0, 0, 0}, {1200, 8, 0, 0}},
    {{1, 1, 1, 2, 30, 500, 0, 0, 0}, {2400, 7, 1, 2}},
    {{2, 0, 2, 1, 30, 500, 0, 0, 0}, {4800, 8, 2, 0}},
    {{3, 1, 0, 2, 30, 500, 0, 0, 0}, {9600, 7, 0, 2}},
    {{4, 0, 1, 1, 30, 500, 0, 0, 0}, {19200, 8, 1, 0}},
};

TEST(DeriveLine, TablesGiveSpeedFormatAndLineCodes) {
    for (const auto &c : derive_cases) {
        ASSERT_TRUE(settings_valid(c.in));
        const line_params l = derive_line(c.in);
        EXPECT_EQ(l.baud_rate, c.line.baud_rate);
        EXPECT_EQ(l.data_bits, c.line.data_bits);
        EXPECT_EQ(l.parity, c.line.parity);
        EXPECT_EQ(l.stop_bits, c.line.stop_bits);
        // Starts from fParity 0 and StopBits 1, so both checks below fail unless the fields are
        // really written.
        mirror_dcb d = driver_dcb();
        set_dcb_fields(d, l);
        EXPECT_EQ(d.fParity, 1u) << "fParity is set also with no parity";
        EXPECT_NE(d.StopBits, 1u) << "two stop bits are never ONE5STOPBITS";
    }
}

// The poll timeout is taken over as it stands, while the reply timeout is doubled: 10000 gives
// 20000 ms.
TEST(FillPortRecord, TimeoutsAndRetryLimit) {
    tvk_comprm s = valid();
    s.poll_timeout = 300;
    s.reply_timeout = 10000;
    s.retry_limit = 99;
    port_record p{};
    p.is_open = 0;
    fill_port_record(p, s);
    EXPECT_EQ(p.poll_timeout_ms, 300u);
    EXPECT_EQ(p.reply_timeout_ms, 20000u);
    EXPECT_EQ(p.retry_limit, 99u);
    EXPECT_EQ(p.is_open, 0u) << "filling the record does not open the port";
}

// One value put into one field of otherwise valid settings, and whether it is accepted.
struct range_case {
    int field;  // record order 0..6
    int32_t value;
    bool ok;
};
// Each field is tried on both sides of its lower and upper limit; the reply timeout, for example,
// takes 500 to 10000 and refuses 499 and 10001.
constexpr range_case range_cases[] = {
    {0, -1, false},   {0, 0, true},      {0, 4, true},     {0, 5, false},
    {1, -1, false},   {1, 0, true},      {1, 1, true},     {1, 2, false},
    {2, -1, false},   {2, 0, true},      {2, 2, true},     {2, 3, false},
    {3, 0, false},    {3, 1, true},      {3, 2, true},     {3, 3, false},
    {4, 29, false},   {4, 30, true},     {4, 300, true},   {4, 301, false},
    {5, 499, false},  {5, 500, true},    {5, 10000, true}, {5, 10001, false},
    {6, -1, false},   {6, 0, true},      {6, 99, true},    {6, 100, false},
    {4, INT32_MIN, false}, {5, INT32_MAX, false},
};

// Counts on from baud_index, so it depends on the fields lying one after another in record order:
// index 3 is stop_bits, 4 poll_timeout and 6 retry_limit. Reordering tvk_comprm would make
// range_cases test the wrong fields.
int32_t *field_of(tvk_comprm &s, int i) { return &s.baud_index + i; }

TEST(SettingsCheck, RangeBoundaries) {
    for (const auto &c : range_cases) {
        tvk_comprm s = valid();
        *field_of(s, c.field) = c.value;
        // The check answers with the index of the bad field, or -1 when all are in range.
        EXPECT_EQ(settings_first_bad_field(s), c.ok ? -1 : c.field)
            << "field " << c.field << " value " << c.value;
    }
}

TEST(SettingsCheck, FirstBadFieldInRecordOrderAndReservedIgnored) {
    tvk_comprm s = valid();
    // Two fields are bad at once. The answer is 3, for stop_bits, because it comes before
    // retry_limit (6) in the record, whatever order they were set in.
    s.retry_limit = 100;
    s.stop_bits = 0;
    EXPECT_EQ(settings_first_bad_field(s), 3);
    s = valid();
    s.reserved1 = INT32_MIN;
    s.reserved2 = INT32_MAX;
    EXPECT_TRUE(settings_valid(s));
}

// The comparison with 16 must be signed: taken as unsigned, -3 and INT32_MIN would be far above 16
// and turn into 0, but they have to stay as they are.
TEST(RewriteReserved, AboveSixteenBecomesZeroSigned) {
    struct {
        int32_t in, out;
    } cases[] = {{17, 0}, {16, 16}, {-3, -3}, {0, 0}, {INT32_MAX, 0}, {INT32_MIN, INT32_MIN}};
    for (const auto &c : cases) {
        tvk_comprm s = valid();
        s.reserved1 = c.in;
        s.reserved2 = c.in;
        rewrite_reserved(s);
        EXPECT_EQ(s.reserved1, c.out) << c.in;
        EXPECT_EQ(s.reserved2, c.out) << c.in;
        // retry_limit is checked as well, so a rewrite that strayed beyond the reserved fields
        // into it would be noticed.
        EXPECT_EQ(s.retry_limit, valid().retry_limit);
    }
}

}  // namespace
}  // namespace tvk
