/*
 * Runs the board's exchanges over the adapter and turns setpoints into counts; a query writes its
 * command byte, then reads the reply only if that write returned 0.
 */
#include "bus.h"

#include <cmath>

#include "korvan.h"

namespace tavlo {

int32_t Query(uint8_t command, uint8_t *reply, int32_t count) {
    int32_t status = KORVAN_Send(kDevice, &command, 1, 0);
    if (status != 0) return status;
    return KORVAN_Receive(kDevice, reply, count, 1);
}

int32_t QueryText(uint8_t command, char *text, int32_t limit) {
    int32_t status = KORVAN_Send(kDevice, &command, 1, 0);
    if (status != 0) return status;
    return KORVAN_ReceiveString(kDevice, text, limit, 1);
}

int32_t Set(uint8_t command, uint8_t first, uint8_t second) {
    const uint8_t bytes[3] = {command, first, second};
    return KORVAN_Send(kDevice, bytes, 3, 1);
}

int16_t ToCount(double value, double scale) {
    const double product = value * scale;
    // Example: 3.3 V at scale 100 gives 330, while 400 V gives 40000, which is limited to 32767.
    if (product >= 32767.0) return 32767;
    if (!(product > -32767.0)) return -32767;  // NaN fails the comparison too
    // std::round is exact, where product + 0.5 would round 0.49999999999999994 up.
    return static_cast<int16_t>(std::round(product));
}

}  // namespace tavlo
