// Who asks the instrument: the front end a command came through and the client behind it.
#pragma once

#include <cstdint>
#include <string>

namespace tavlo::server {

enum class FrontEnd { Raw, Vxi11, Http, Local };

struct Client {
    FrontEnd front_end = FrontEnd::Local;
    std::string address;  // "127.0.0.1", as the log names the client; "" when there is none
    // The VXI-11 link, which alone can hold the device lock; 0 (DeviceLock::kNobody) for every other client.
    uint64_t link = 0;
};

}  // namespace tavlo::server
