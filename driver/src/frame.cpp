// Version and presence check of the board.
#include "bus.h"
#include "korvan.h"
#include "tavlo.h"
#include "tavlo_version.h"

namespace {
constexpr uint8_t kIdentification = 0x00;
constexpr uint16_t kTavloId = 0x9669;
}  // namespace

extern "C" TAVLO_API uint16_t TAVLO_Version(void) { return TAVLO_VERSION_WORD; }

extern "C" TAVLO_API int32_t TAVLO_Check(uint8_t *found) {
    if (found == nullptr) return TAVLO_E_NULL_POINTER;
    int32_t status = KORVAN_Check(tavlo::kDevice, found);
    if (status != 0 || *found == 0) return status;
    // Something answers; only a TAVLO identifies itself with 0x9669.
    uint8_t reply[2];
    status = tavlo::Query(kIdentification, reply, 2);
    if (status != 0) return status;
    *found = tavlo::U16(reply) == kTavloId ? 1 : 0;
    return 0;
}
