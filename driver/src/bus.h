// The two transfer shapes the board understands, on top of the adapter, and
// the byte order of its numbers. Every export is one of these exchanges
// (TAVLO_Check: the adapter's presence check, then one of them).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavlo {

constexpr int32_t kDevice = 1;  // the board is device 1 of the adapter

// Query: the command byte written without a stop, then `count` reply bytes
// read with a stop after a repeated start. No read follows a failed write.
int32_t Query(uint8_t command, uint8_t *reply, int32_t count);
// Query with a zero-terminated text reply of at most `limit` bytes.
int32_t QueryText(uint8_t command, char *text, int32_t limit);
// Set: the command byte and two data bytes in one write ending with a stop.
int32_t Set(uint8_t command, uint8_t first, uint8_t second);

// Numbers travel least significant byte first.
inline uint16_t U16(const uint8_t *b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }
inline int16_t S16(const uint8_t *b) { return static_cast<int16_t>(U16(b)); }
inline uint32_t U32(const uint8_t *b) {
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

// Physical value -> signed 16-bit count: value * scale rounded half away from
// zero, limited to -32767..32767 (NaN gives -32767; -32768 is never produced).
int16_t ToCount(double value, double scale);

}  // namespace tavlo
