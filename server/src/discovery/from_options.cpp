// From the options and the bound listeners to a running announcement.
#include "discovery/from_options.h"

#include "tavlo_common/board.h"

#include <unistd.h>

namespace tavlo::discovery {

// Empty services means --no-mdns, or no flag with only loopback listeners; either way it returns
// before any exchange with the board.
void announce(Mdns &mdns, std::optional<bool> option, const Listeners &listeners, server::BoardAccess &board,
              const Mdns::Log &log) {
    auto services = services_to_announce(option, listeners);
    if (services.empty()) return;
    common::InstrumentIdentity id;
    try {
        // The read goes through board so it is counted under "read_identity", made at the default
        // slot like new clients.
        id = common::instrument_identity(
            board.read("read_identity", [&] { return common::read_identity(board.default_slot()); }));
    } catch (const common::Error &e) {
        log(std::string("mDNS: not announced: ") + e.what());
        return;
    }
    // The buffer is zeroed and gethostname gets one byte less, so the name always ends in a zero;
    // on failure it is empty and instance_name leaves out " on host".
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    mdns.start({instance_name(id, board.default_slot(), host), lxi_txt(id), std::move(services)});
}

}  // namespace tavlo::discovery
