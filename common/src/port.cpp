// The adapter's port as the tools show it.
#include "tavlo_common/port.h"

#include "tavlo_common/error.h"
#include "tavlo_common/owner.h"

#include "korvan_claim.h"
#include "korvan_simctl.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace tavlo::common {

// The empty string is returned only for a kind value outside the enum.
const char *PortInfo::kind_name() const {
    switch (kind) {
    case Kind::SharedSim: return "simulated-shared";
    case Kind::PrivateSim: return "simulated-private";
    case Kind::I2cDev: return "i2c-dev";
    }
    return "";
}

std::string PortOwner::text() const { return program + " (pid " + std::to_string(pid) + ")"; }

// " through owner" is appended whenever the port is reached through an owner. A shared simulated
// bus also shows its creation time: HH:MM if created on today's local date, the full date
// otherwise.
std::string PortInfo::text() const {
    std::string through = owner ? " through " + owner->text() : "";
    if (kind == Kind::PrivateSim) return "simulated private bus (this program's own)" + through;
    if (kind == Kind::I2cDev) return "i2c-dev bus " + name + through;
    std::string out = "simulated shared bus '" + name + "'";
    if (!created) return out + through;
    std::time_t made = std::chrono::system_clock::to_time_t(*created);
    std::time_t now = std::time(nullptr);
    std::tm m{}, n{};
    localtime_r(&made, &m);
    localtime_r(&now, &n);
    char buf[40];
    // Same day means the same year and the same day of the year, both in local time.
    if (m.tm_year == n.tm_year && m.tm_yday == n.tm_yday)
        std::strftime(buf, sizeof buf, "%H:%M", &m);
    else
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &m);
    return out + " (since " + buf + ")" + through;
}

// A null port_text counts as empty text for the checks below. The shared-bus test comes first, so
// a text SharedBusName accepts is shared even when it starts with "sim".
PortInfo describe_port(const char *port_text) {
    PortInfo p;
    std::string_view text = port_text ? port_text : "";
    if (std::optional<std::string> bus = korvan::sim::SharedBusName(port_text)) {
        p.kind = PortInfo::Kind::SharedSim;
        p.name = *bus;
        p.created = korvan::sim::SharedBusCreated(*bus);
    } else if (text.starts_with("sim")) {
        p.kind = PortInfo::Kind::PrivateSim;
    } else {
        p.kind = PortInfo::Kind::I2cDev;
        p.name = std::string(text);
    }
    return p;
}

PortInfo opened_port() {
    // A port known through the owner wins over KORVAN_PORT.
    if (const PortInfo *through = owner::port()) return *through;
    return describe_port(std::getenv("KORVAN_PORT"));
}

void claim_bus() { check_call("KORVAN_Claim", KORVAN_Claim()); }

}  // namespace tavlo::common
