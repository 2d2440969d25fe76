// Which port a KORVAN_PORT text selects.
#include <string_view>

#include "korvan.h"
#include "port.h"

namespace korvan {
namespace {

bool starts_with(const char *s, std::string_view prefix) { return std::string_view(s).starts_with(prefix); }

// Settings of a simulated-port text: false when it is not one.
bool sim_settings_text(const char *port_text, std::string &settings, bool &well_formed) {
    // Unset or empty: the shared bus that every program meets by default.
    if (!port_text || !*port_text) {
        // An unset or empty text goes to make_sim_port with the settings text "shared", as if it
        // had been written out.
        settings = "shared";
        well_formed = true;
        return true;
    }
    if (!starts_with(port_text, "sim")) return false;
    // "sim" must end the text or be followed by a colon: "sim:a,b" yields "a,b", "sim" yields
    // empty settings, and "simx" is malformed.
    well_formed = port_text[3] == '\0' || port_text[3] == ':';
    settings = port_text[3] == ':' ? port_text + 4 : "";
    return true;
}

}  // namespace

std::unique_ptr<Port> make_port(const char *port_text, Outcome &why) {
    std::string settings;
    bool well_formed = false;
    // Every text that starts with "sim" is judged here, so "simulator" is a malformed sim text,
    // not an unknown port.
    if (sim_settings_text(port_text, settings, well_formed)) {
        if (!well_formed) {
            why = fail(KORVAN_E_BAD_CONFIG, std::string("bad KORVAN_PORT '") + port_text + "'",
                       "settings of the simulated SLX bus follow a colon: sim:setting,setting...");
            return nullptr;
        }
        return make_sim_port(settings, why);
    }
    // Only the prefix decides here; the full text goes on to that port to parse.
    if (starts_with(port_text, "/dev/i2c") || starts_with(port_text, "i2c")) return make_i2cdev_port(port_text, why);
    why = fail(KORVAN_E_UNKNOWN_PORT, std::string("unknown port '") + port_text + "' in KORVAN_PORT",
               "KORVAN_PORT must be unset, sim[:settings], /dev/i2c-N, i2c-N or i2c:N, each with optional settings");
    return nullptr;
}

uint16_t reported_version(const char *port_text) {
    std::string settings;
    bool well_formed = false;
    // port_text may be null, because sim_settings_text checks it before any other use. Malformed
    // sim texts and all non-sim texts report 0x0100.
    if (sim_settings_text(port_text, settings, well_formed) && well_formed) return sim_version(settings);
    return 0x0100;
}

}  // namespace korvan
