// The adapter's calls as the tests make them: texts, opening a port, sets
// and queries shaped as the driver shapes them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "korvan.h"

namespace korvan_test {

using Bytes = std::vector<uint8_t>;

inline std::string err() { return KORVAN_ErrorMessage(); }
inline std::string io() { return KORVAN_IO_ErrorMessage(); }

// Opens with KORVAN_PORT set to port (null: unset).
inline int32_t open_with(const char *port) {
    if (port)
        setenv("KORVAN_PORT", port, 1);
    else
        unsetenv("KORVAN_PORT");
    return KORVAN_Open();
}
inline int32_t open_with(const std::string &port) { return open_with(port.c_str()); }

inline int32_t send_bytes(Bytes b, int32_t stop) { return KORVAN_Send(1, b.data(), int32_t(b.size()), stop); }

// A query as the driver makes it: command byte held, then the read.
inline int32_t query(uint8_t cmd, Bytes &reply) {
    int32_t st = send_bytes({cmd}, 0);
    return st ? st : KORVAN_Receive(1, reply.data(), int32_t(reply.size()), 1);
}
inline Bytes query(uint8_t cmd, size_t n) {
    Bytes reply(n, 0xAA);
    EXPECT_EQ(query(cmd, reply), KORVAN_OK) << err() << " / " << io();
    return reply;
}

}  // namespace korvan_test
