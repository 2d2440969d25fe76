// Read-only commands: identity, housekeeping and hardware properties.
#include "commands.h"
#include "io/console_io.h"
#include "report.h"
#include "state.h"

#include <tavlo.h>

#include <cstdint>
#include <string>

namespace {

void Progress(const char *line) {
    if (DebugMode) con::Print("%s", line);
}

// Length of the valid UTF-8 sequence at s (1..4), or 0 when the bytes there
// are no valid sequence (stray continuation, overlong, surrogate, beyond
// U+10FFFF, cut short).
size_t Utf8Length(const unsigned char *s) {
    unsigned char b = s[0];
    size_t n;
    uint32_t cp;
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    for (size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;  // also stops at the terminating zero
        cp = cp << 6 | (s[i] & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    if (cp >= 0x80 && cp <= 0x9F) return 0;  // C1 controls (CSI among them)
    return n;
}

// A device text made safe for the operator's terminal: control characters
// and bytes that are no valid UTF-8 become '?', so the board cannot send
// escape sequences to the screen.
std::string Printable(const char *text) {
    std::string out;
    auto s = reinterpret_cast<const unsigned char *>(text);
    while (*s) {
        size_t n = Utf8Length(s);
        if (n == 0 || (n == 1 && (*s < 0x20 || *s == 0x7F))) {
            out += '?';
            ++s;
            continue;
        }
        out.append(reinterpret_cast<const char *>(s), n);
        s += n;
    }
    return out;
}

// Housekeeping: a negative reading is one the board does not have.
void PrintSupply(float volts) {
    if (volts < 0)
        con::Print("n/a");
    else
        con::Print("%+.3fV", static_cast<double>(volts));
}

}  // namespace

void ShowFirmwareDate() {
    Progress("Getting firmware date:\n");
    // One byte more than the driver's limit keeps the text terminated even
    // if the adapter broke its promise.
    char date[TAVLO_FW_DATE_SIZE + 1] = {};
    if (!Succeeded(TAVLO_FW_Date(date), "TAVLO_FW_Date")) return;
    con::Print("Firmware date: %s\n", Printable(date).c_str());
}

void ShowFirmwareVersion() {
    Progress("Getting firmware version:\n");
    uint16_t version = 0;
    if (!Succeeded(TAVLO_FW_Ver(&version), "TAVLO_FW_Ver")) return;
    con::Print("Firmware version: %u-%02u\n", unsigned(version >> 8), unsigned(version & 0xFF));
}

void ShowProductId() {
    Progress("Getting product identification:\n");
    char id[TAVLO_PROD_ID_SIZE + 1] = {};
    // "TAVLO_prod_ID" and "TAVLO_prod_No" (lower-case p, unlike the exports)
    // are the console's own error texts, which lab scripts match: keep them.
    if (!Succeeded(TAVLO_Prod_ID(id), "TAVLO_prod_ID")) return;
    con::Print("Product identification: %s\n", Printable(id).c_str());
}

void ShowProductNumber() {
    Progress("Getting product number:\n");
    uint32_t number = 0;
    if (!Succeeded(TAVLO_Prod_No(&number), "TAVLO_prod_No")) return;
    con::Print("Product number: %lu\n", static_cast<unsigned long>(number));
}

void ShowHousekeeping() {
    Progress("Getting housekeeping data:\n");
    float v5 = 0, v3 = 0, kelvin = 0;
    if (!Succeeded(TAVLO_Get5V(&v5), "TAVLO_Get5V")) return;
    if (!Succeeded(TAVLO_Get3V(&v3), "TAVLO_Get3V")) return;
    if (!Succeeded(TAVLO_GetTemp(&kelvin), "TAVLO_GetTemp")) return;
    con::Print("5V: ");
    PrintSupply(v5);
    con::Print(",\t3V: ");
    PrintSupply(v3);
    con::Print(",\tTemperature: ");
    if (kelvin < 0)
        con::Print("n/a\n");
    else  // UTF-8 degree sign
        con::Print("%+.2f\u00B0C\n", static_cast<double>(kelvin) - 273.15);
}

void ShowHardware() {
    uint8_t count = 0;
    double min_volts = 0, max_volts = 0, max_amperes = 0;

    Progress("Getting the hardware properties of the analog channels:\n");
    if (!Succeeded(TAVLO_GetAnalogCapability(&count, &min_volts, &max_volts), "TAVLO_GetAnalogCapability")) return;
    con::Print("Hardware properties of the analog channels:\n");
    con::Print("\tNumber of channels: %u\n", unsigned(count));
    con::Print("\tMinimum output voltage: %6.2lfV\n", min_volts);
    con::Print("\tMaximum output voltage: %6.2lfV\n", max_volts);

    Progress("Getting the hardware properties of the power channels:\n");
    if (!Succeeded(TAVLO_GetPowerCapability(&count, &min_volts, &max_volts, &max_amperes), "TAVLO_GetPowerCapability"))
        return;
    con::Print("Hardware properties of the power channels:\n");
    con::Print("\tNumber of channels: %u\n", unsigned(count));
    con::Print("\tMinimum output voltage: %6.2lfV\n", min_volts);
    con::Print("\tMaximum output voltage: %6.2lfV\n", max_volts);
    con::Print("\tMaximum output current: %5.0lfmA\n", max_amperes * 1000.0);

    Progress("Getting the hardware properties of the digital channels:\n");
    if (!Succeeded(TAVLO_GetDigitalCapability(&count), "TAVLO_GetDigitalCapability")) return;
    con::Print("Hardware properties of the digital channels:\n");
    con::Print("\tNumber of channels: %u\n", unsigned(count));
}
