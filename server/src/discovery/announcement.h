// What tavlo-scpid announces over mDNS/DNS-SD, decided without Avahi: which
// services, on which addresses, under which name, with which TXT records.
#pragma once

#include "tavlo_common/instrument.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavlo::discovery {

struct Service {
    std::string type;  // "_scpi-raw._tcp"
    uint16_t port = 0;
    // The address it listens on; unspecified: announced on every interface.
    boost::asio::ip::address address;
};

struct Announcement {
    std::string name;              // the instance name, one DNS label
    std::vector<std::string> txt;  // "key=value", the same on every service
    std::vector<Service> services;
};

// The server's listeners as they are bound.
struct Listeners {
    boost::asio::ip::tcp::endpoint scpi;
    std::optional<boost::asio::ip::tcp::endpoint> web;  // --http
    bool vxi11 = false;                                 // VXI-11 serves (registered with the portmapper)
};

// The services to announce. mdns: --mdns (true), --no-mdns (false), neither
// (nullopt: only services that listen beyond loopback, since announcing a
// loopback-only service to the network would mislead its clients).
std::vector<Service> services_to_announce(std::optional<bool> mdns, const Listeners &listeners);

// The LXI TXT records: txtvers, Manufacturer, Model, SerialNumber, FirmwareVersion.
std::vector<std::string> lxi_txt(const common::InstrumentIdentity &id);

// "TAVLO 123 slot 5 on host", cut to the 63 bytes of a DNS label.
std::string instance_name(const common::InstrumentIdentity &id, uint8_t slot, const std::string &host);

}  // namespace tavlo::discovery
