// The LXI identification document.
#include "lxi_identification.h"

#include "security.h"

#include "tavlo_common/text.h"

namespace tavlo::web {

namespace {

// Character data of a well-formed document: a board's text may hold control characters (not allowed in XML,
// not even as references) and bytes that are not UTF-8; they are shown as text first.
std::string xml(std::string_view raw) {
    std::string text = common::printable(raw);
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string lxi_identification(const common::Identity &id, std::string_view host, unsigned short scpi_port) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<LXIDevice xmlns=\"http://www.lxistandard.org/InstrumentIdentification/1.0\">\n"
        "  <Manufacturer>TAVLO</Manufacturer>\n"
        "  <Model>" +
        std::to_string(id.product_number) +
        "</Model>\n"
        "  <SerialNumber>0</SerialNumber>\n"
        "  <FirmwareRevision>" +
        xml(id.firmware_text()) +
        "</FirmwareRevision>\n"
        "  <ManufacturerDescription>" +
        xml(id.product_id) +
        "</ManufacturerDescription>\n"
        "  <HomepageURL>http://" +
        xml(host) + "/</HomepageURL>\n";
    if (scpi_port)
        body +=
            "  <Interface InterfaceType=\"LXI\" InterfaceName=\"tavlo-scpid\">\n"
            "    <InstrumentAddressString>TCPIP::" +
            xml(host_name(host)) + "::" + std::to_string(scpi_port) +
            "::SOCKET</InstrumentAddressString>\n"
            "  </Interface>\n";
    body += "</LXIDevice>\n";
    return body;
}

}  // namespace tavlo::web
