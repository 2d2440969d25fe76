// Holding the bus for a process's life: the project's own tools' call
// (tavlo-scpid owns its board while it runs), outside the adapter's
// published set (korvan.h).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Claims the bus of the open port for the rest of this process's life, also
 * across reopens: from then on KORVAN_Open of that bus in any other process
 * fails with KORVAN_E_BUSY, its texts naming this program and its pid. The
 * claim ends when the process ends, however it ends. Fails with
 * KORVAN_E_BUSY, naming the holder, when another process claims the bus;
 * KORVAN_E_NOT_OPEN before a successful KORVAN_Open. A private simulated bus
 * is this process's alone: nothing to claim, 0. */
__attribute__((visibility("default"))) int32_t KORVAN_Claim(void);

#ifdef __cplusplus
}
#endif
