// Registration with rpcbind through libtirpc.
#include "portmap.h"

#include "vxi11.h"

#include <netinet/in.h>
#include <rpc/pmap_clnt.h>

#include <iostream>

namespace tavlo::vxi11 {

PortmapRegistration::PortmapRegistration(unsigned short port) : port_(port) {
    registered_ = pmap_set(DEVICE_CORE, DEVICE_CORE_VERSION, IPPROTO_TCP, port);
    if (registered_) {
        std::cerr << "tavlo-scpid: VXI-11 registered with the portmapper (program 395183 version 1, tcp port " << port
                  << ")" << std::endl;
    } else {
        std::cerr << "tavlo-scpid: no portmapper took the VXI-11 registration (is rpcbind running, or is program "
                     "395183 registered already?): VXI-11 clients that ask port 111 will not find this server until "
                     "rpcbind runs; raw SCPI and the core channel's own port still answer"
                  << std::endl;
    }
}

PortmapRegistration::~PortmapRegistration() {
    if (!registered_) return;
    if (pmap_unset(DEVICE_CORE, DEVICE_CORE_VERSION))
        std::cerr << "tavlo-scpid: VXI-11 registration with the portmapper removed" << std::endl;
}

}  // namespace tavlo::vxi11
