/*
 * korvan.h - KORVAN I2C bus adapter library.
 *
 * The adapter reaches the cards of an SLX backplane over I2C. Which port it
 * drives is chosen by the environment variable KORVAN_PORT (see
 * docs/hardware.md): unset or empty selects the built-in simulated SLX bus
 * that all processes share ("default"), "sim:shared=NAME..." another shared
 * one, "sim..." a simulated bus of this process alone, "/dev/i2c-N..." a
 * Linux i2c-dev bus.
 *
 * Every operation except KORVAN_Version and the two text calls returns a
 * status: 0 on success, otherwise one of the KORVAN_E_* codes below. After a
 * failure KORVAN_ErrorMessage() says what failed and KORVAN_IO_ErrorMessage()
 * the low-level cause. The library is not thread-safe: call it from one
 * thread.
 */
#ifndef KORVAN_H
#define KORVAN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KORVAN_API __attribute__((visibility("default")))
#else
#define KORVAN_API
#endif

/* Status codes. 0 is success; the adapter never returns 1000. */
#define KORVAN_OK 0
#define KORVAN_E_NOT_OPEN 1       /* operation before KORVAN_Open succeeded */
#define KORVAN_E_BAD_ARGUMENT 2   /* null pointer, count, limit, device, flag */
#define KORVAN_E_NO_ACK 3         /* no device acknowledged the transfer */
#define KORVAN_E_UNKNOWN_PORT 4   /* KORVAN_PORT names no known port */
#define KORVAN_E_SEQUENCE 5       /* a held write (stop flag 0) not followed by a read */
#define KORVAN_E_BAD_SLOT 6       /* slot not covered by the port's mapping */
#define KORVAN_E_BUS 7            /* bus stuck or timed out */
#define KORVAN_E_BUSY 8           /* address or bus in use by someone else */
#define KORVAN_E_ACCESS 9         /* permission denied */
#define KORVAN_E_NO_BUS 10        /* no such bus device */
#define KORVAN_E_NOT_SUPPORTED 11 /* the bus cannot do the transfer */
#define KORVAN_E_IO 12            /* any other low-level failure */
#define KORVAN_E_BAD_CONFIG 13    /* KORVAN_PORT settings not understood, or a shared bus differs */

/* Version word: high byte major, low byte minor (0x0100 is 1.00). */
KORVAN_API uint16_t KORVAN_Version(void);

/* Opens the port selected by KORVAN_PORT. Calling it again reopens. */
KORVAN_API int32_t KORVAN_Open(void);

/* Drops anything buffered or held (a pending write); never touches a card. */
KORVAN_API int32_t KORVAN_Flush_LPT(void);

/* Texts of the last failure; never null. */
KORVAN_API const char *KORVAN_ErrorMessage(void);
KORVAN_API const char *KORVAN_IO_ErrorMessage(void);

/* Selected SLX slot. The second argument is the backplane (always 1), the
 * third is reserved (always 0). */
KORVAN_API int32_t KORVAN_GetSlot(uint8_t *slot, int32_t backplane, int32_t reserved);
KORVAN_API int32_t KORVAN_SetSlot(uint8_t slot, int32_t backplane, int32_t reserved);

/* Presence check of device 1 in the selected slot: *found is 1 when it
 * acknowledges, 0 when not. */
KORVAN_API int32_t KORVAN_Check(int32_t device, uint8_t *found);

/* Writes count bytes (1 to 32) to the device. With stop 1 the write is one
 * complete transfer. With stop 0 the bytes are held and sent together with
 * the read that must follow, after a repeated start (a query). */
KORVAN_API int32_t KORVAN_Send(int32_t device, const uint8_t *bytes, int32_t count, int32_t stop);

/* Reads count bytes (1 to 255) into buffer, ending with a stop (stop must
 * be 1). Preceded by a held write, both go out as one query. */
KORVAN_API int32_t KORVAN_Receive(int32_t device, uint8_t *buffer, int32_t count, int32_t stop);

/* Reads a zero-terminated text of at most limit bytes (2 to 255) with the
 * zero. On success and on failure the buffer holds a zero-terminated text
 * within the limit. */
KORVAN_API int32_t KORVAN_ReceiveString(int32_t device, char *text, int32_t limit, int32_t stop);

#ifdef __cplusplus
}
#endif

#endif /* KORVAN_H */
