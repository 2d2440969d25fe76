// What tavlo-scpid announces over mDNS/DNS-SD.
#include "discovery/announcement.h"

namespace tavlo::discovery {

namespace {

// The VXI-11 service points at the portmapper, which names the core channel's port.
constexpr uint16_t kPortmapperPort = 111;

}  // namespace

std::vector<Service> services_to_announce(std::optional<bool> mdns, const Listeners &listeners) {
    std::vector<Service> out;
    if (mdns == false) return out;
    bool forced = mdns == true;
    auto add = [&](const char *type, uint16_t port, const boost::asio::ip::address &at) {
        if (!at.is_loopback())
            out.push_back({type, port, at});
        else if (forced)
            out.push_back({type, port, {}});  // forced: every interface the daemon serves
    };
    const auto &scpi = listeners.scpi.address();
    add("_scpi-raw._tcp", listeners.scpi.port(), scpi);
    if (listeners.vxi11) add("_vxi-11._tcp", kPortmapperPort, scpi);
    if (listeners.web) {
        add("_lxi._tcp", listeners.web->port(), listeners.web->address());
        add("_http._tcp", listeners.web->port(), listeners.web->address());
    }
    return out;
}

std::vector<std::string> lxi_txt(const common::InstrumentIdentity &id) {
    return {"txtvers=1", "Manufacturer=" + id.manufacturer, "Model=" + id.model, "SerialNumber=" + id.serial,
            "FirmwareVersion=" + id.firmware};
}

std::string instance_name(const common::InstrumentIdentity &id, uint8_t slot, const std::string &host) {
    std::string name = id.manufacturer + " " + id.model + " slot " + std::to_string(slot);
    if (!host.empty()) name += " on " + host;
    constexpr size_t kLabel = 63;
    if (name.size() > kLabel) {
        size_t cut = kLabel;
        // Never split a UTF-8 sequence: back up to the start of the character.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return name;
}

}  // namespace tavlo::discovery
