// The parser of integral entries: decimal, hexadecimal with the suffix 'h'
// (7Bh, 0x7Bh) or binary with the suffix 'b' (1111011b).
#pragma once

#include <cstdint>

// 0: value written; -1: empty text; -2: not a number of the base its suffix
// chooses, or characters left over (value unchanged). A number beyond 32
// bits gives 4294967295; a leading '-' negates modulo 2^32.
int String2ULong(const char *text, uint32_t &value);
