// Registration with rpcbind through libtirpc.
#include "portmap.h"
#include "log/log.h"

#include "vxi11.h"

#include <netconfig.h>
#include <netinet/in.h>
#include <rpc/rpcb_clnt.h>


namespace tavlo::vxi11 {

namespace {

// rpcbind's entry for TCP over IPv4 at port: rpcb_set with the address as it is, where pmap_set would convert it
// through a text form (and lose 16 bytes doing so).
bool set_tcp(unsigned short port) {
    netconfig *tcp = getnetconfigent("tcp");
    if (!tcp) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    netbuf where{sizeof address, sizeof address, &address};
    bool done = rpcb_set(DEVICE_CORE, DEVICE_CORE_VERSION, tcp, &where);
    freenetconfigent(tcp);
    return done;
}

}  // namespace

PortmapRegistration::PortmapRegistration(unsigned short port) : port_(port) {
    registered_ = set_tcp(port);
    if (registered_) {
        server::log_line("VXI-11 registered with the portmapper (program 395183 version 1, tcp port " +
                         std::to_string(port) + ")");
    } else {
        server::log_line("no portmapper took the VXI-11 registration (is rpcbind running, or is program "
                         "395183 registered already?): VXI-11 clients that ask port 111 will not find this server until "
                         "rpcbind runs; raw SCPI and the core channel's own port still answer");
    }
}

PortmapRegistration::~PortmapRegistration() {
    if (!registered_) return;
    netconfig *tcp = getnetconfigent("tcp");
    bool removed = tcp && rpcb_unset(DEVICE_CORE, DEVICE_CORE_VERSION, tcp);
    if (tcp) freenetconfigent(tcp);
    if (removed) server::log_line("VXI-11 registration with the portmapper removed");
}

}  // namespace tavlo::vxi11
