/*
 * tavlo.h - driver library of the TAVLO laboratory output board.
 *
 * Every function except TAVLO_Version talks to the board (device 1 of the
 * KORVAN adapter, in the slot the adapter has selected): one exchange each,
 * except TAVLO_Check, which makes two when something answers (the presence
 * check, then the identification query). Each returns a status: 0 on
 * success, the adapter's status unchanged on a bus failure, TAVLO_E_CHANNEL
 * for a channel outside the driver's range, or TAVLO_E_NULL_POINTER for a
 * null result pointer; in the last two cases nothing is sent.
 *
 * Channels are 0-based. The volt and ampere functions check the channel
 * (analog 0..7, power 0..3). The state setters do not: the analog and power
 * ones send the channel for the board to check, and the digital one sends a
 * one-bit mask made from it (see there). Volts and amperes are doubles;
 * setpoints are limited to the board's 16-bit counts (10 mV or 1 mA,
 * -32767..32767) and rounded half away from zero. The library keeps no state
 * and allocates nothing.
 */
#ifndef TAVLO_H
#define TAVLO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TAVLO_API __attribute__((visibility("default")))
#else
#define TAVLO_API
#endif

/* Channel out of the driver's range; nothing was sent. */
#define TAVLO_E_CHANNEL 1000
/* A null result pointer; nothing was sent. */
#define TAVLO_E_NULL_POINTER 1001

/* Buffer sizes the text functions need, the terminating zero included. */
#define TAVLO_PROD_ID_SIZE 81
#define TAVLO_FW_DATE_SIZE 16

/* Frame */
TAVLO_API uint16_t TAVLO_Version(void);        /* 0x0100: version 1.00, no bus access */
TAVLO_API int32_t TAVLO_Check(uint8_t *found); /* found: 1 when a TAVLO answers */

/* Digital outputs (changeover contacts: off a-c, on b-c). Mask bit n is
 * output n. The setter switches output `channel` through the mask bit
 * 1 << (channel mod 32): channels 8..31 give no bit (the board ignores
 * them), and from 32 on the bits repeat. */
TAVLO_API int32_t TAVLO_SetDigitalState(uint8_t channel, int32_t on);
TAVLO_API int32_t TAVLO_GetDigitalState(uint8_t *mask);

/* Analog outputs, channels 0..7, volts. */
TAVLO_API int32_t TAVLO_SetAnalogVolt(uint8_t channel, double volts);
TAVLO_API int32_t TAVLO_GetAnalogVolt(uint8_t channel, double *volts);
TAVLO_API int32_t TAVLO_SetAnalogState(uint8_t channel, int32_t on);
TAVLO_API int32_t TAVLO_GetAnalogState(uint8_t *mask);
TAVLO_API int32_t TAVLO_SetMinAnalogVolt(uint8_t channel, double volts);
TAVLO_API int32_t TAVLO_GetMinAnalogVolt(uint8_t channel, double *volts);
TAVLO_API int32_t TAVLO_SetMaxAnalogVolt(uint8_t channel, double volts);
TAVLO_API int32_t TAVLO_GetMaxAnalogVolt(uint8_t channel, double *volts);

/* Power outputs, channels 0..3, volts and amperes. */
TAVLO_API int32_t TAVLO_SetPowerVolt(uint8_t channel, double volts);
TAVLO_API int32_t TAVLO_GetPowerVolt(uint8_t channel, double *volts);
TAVLO_API int32_t TAVLO_SetPowerCurr(uint8_t channel, double amperes);
TAVLO_API int32_t TAVLO_GetPowerCurr(uint8_t channel, double *amperes);
TAVLO_API int32_t TAVLO_SetPowerState(uint8_t channel, int32_t on);
TAVLO_API int32_t TAVLO_GetPowerState(uint8_t *mask);
TAVLO_API int32_t TAVLO_SetMinPowerVolt(uint8_t channel, double volts);
TAVLO_API int32_t TAVLO_GetMinPowerVolt(uint8_t channel, double *volts);
TAVLO_API int32_t TAVLO_SetMaxPowerVolt(uint8_t channel, double volts);
TAVLO_API int32_t TAVLO_GetMaxPowerVolt(uint8_t channel, double *volts);
TAVLO_API int32_t TAVLO_SetMaxPowerCurr(uint8_t channel, double amperes);
TAVLO_API int32_t TAVLO_GetMaxPowerCurr(uint8_t channel, double *amperes);

/* Hardware properties. Counts are limited to 8 analog, 4 power, 8 digital. */
TAVLO_API int32_t TAVLO_GetAnalogCapability(uint8_t *count, double *min_volts, double *max_volts);
TAVLO_API int32_t TAVLO_GetPowerCapability(uint8_t *count, double *min_volts, double *max_volts, double *max_amperes);
TAVLO_API int32_t TAVLO_GetDigitalCapability(uint8_t *count);

/* Identity. Text buffers must hold TAVLO_FW_DATE_SIZE / TAVLO_PROD_ID_SIZE. */
TAVLO_API int32_t TAVLO_FW_Ver(uint16_t *version); /* high byte first number */
TAVLO_API int32_t TAVLO_FW_Date(char *text);
TAVLO_API int32_t TAVLO_Prod_ID(char *text);
TAVLO_API int32_t TAVLO_Prod_No(uint32_t *number);

/* Housekeeping: volts, kelvin; -1.0 when the board has no reading. */
TAVLO_API int32_t TAVLO_Get5V(float *volts);
TAVLO_API int32_t TAVLO_Get3V(float *volts);
TAVLO_API int32_t TAVLO_GetTemp(float *kelvin);

/* Seconds since the board started (resolution 1/1024 s). */
TAVLO_API int32_t TAVLO_GetUptime(double *seconds);

#ifdef __cplusplus
}
#endif

#endif /* TAVLO_H */
