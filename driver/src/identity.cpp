// Product identification, product number and firmware version and date.
// The reply is read straight into the caller's storage; the two numbers are
// then converted in place from the board's byte order.
#include <cstring>

#include "bus.h"
#include "tavlo.h"

namespace {
constexpr uint8_t kProductId = 0x01;
constexpr uint8_t kProductNumber = 0x02;
constexpr uint8_t kFirmwareVersion = 0x03;
constexpr uint8_t kFirmwareDate = 0x04;
}  // namespace

extern "C" TAVLO_API int32_t TAVLO_Prod_ID(char *text) {
    if (text == nullptr) return TAVLO_E_NULL_POINTER;
    return tavlo::QueryText(kProductId, text, TAVLO_PROD_ID_SIZE);
}

extern "C" TAVLO_API int32_t TAVLO_FW_Date(char *text) {
    if (text == nullptr) return TAVLO_E_NULL_POINTER;
    return tavlo::QueryText(kFirmwareDate, text, TAVLO_FW_DATE_SIZE);
}

extern "C" TAVLO_API int32_t TAVLO_Prod_No(uint32_t *number) {
    if (number == nullptr) return TAVLO_E_NULL_POINTER;
    auto *bytes = reinterpret_cast<uint8_t *>(number);
    const int32_t status = tavlo::Query(kProductNumber, bytes, 4);
    if (status == 0) {
        uint8_t wire[4];
        std::memcpy(wire, bytes, 4);
        *number = tavlo::U32(wire);  // a no-op on little-endian hosts
    }
    return status;
}

extern "C" TAVLO_API int32_t TAVLO_FW_Ver(uint16_t *version) {
    if (version == nullptr) return TAVLO_E_NULL_POINTER;
    auto *bytes = reinterpret_cast<uint8_t *>(version);
    const int32_t status = tavlo::Query(kFirmwareVersion, bytes, 2);
    if (status == 0) {
        uint8_t wire[2];
        std::memcpy(wire, bytes, 2);
        *version = tavlo::U16(wire);
    }
    return status;
}
