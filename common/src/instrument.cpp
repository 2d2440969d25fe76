// The board's identity as an instrument shows it.
#include "tavlo_common/instrument.h"

namespace tavlo::common {

InstrumentIdentity instrument_identity(const Identity &id) {
    return {"TAVLO", std::to_string(id.product_number), "0", id.firmware_text()};
}

std::string idn_text(const InstrumentIdentity &id) {
    return id.manufacturer + "," + id.model + "," + id.serial + "," + id.firmware;
}

}  // namespace tavlo::common
