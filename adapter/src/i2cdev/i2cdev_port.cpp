// TEMPORARY placeholder: the Linux i2c-dev port replaces this file. Until it
// lands, selecting an i2c-dev bus fails cleanly instead of linking to nothing.
#include "korvan.h"
#include "port.h"

namespace korvan {

std::unique_ptr<Port> make_i2cdev_port(const std::string &spec, Outcome &why) {
    why = fail(KORVAN_E_NOT_SUPPORTED, "i2c-dev port '" + spec + "' is not available",
               "this build has no i2c-dev port yet; use KORVAN_PORT=sim");
    return nullptr;
}

}  // namespace korvan
