/* Both public headers are plain C: this file must compile as C11 and link. */
#include "korvan.h"
#include "tavlo.h"

#include <stdio.h>

int main(void) {
    /* Neither call touches a bus. */
    uint16_t driver = TAVLO_Version();
    uint16_t adapter = KORVAN_Version();
    int32_t (*set)(uint8_t, double) = TAVLO_SetAnalogVolt;
    int32_t (*uptime)(double *) = TAVLO_GetUptime;
    if (driver != 0x0100 || adapter != 0x0100 || set == NULL || uptime == NULL) {
        fprintf(stderr, "unexpected versions %04x %04x\n", driver, adapter);
        return 1;
    }
    return 0;
}
