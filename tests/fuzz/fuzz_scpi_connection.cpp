// A whole SCPI connection on a private simulated bus: arbitrary bytes in,
// arriving in arbitrary pieces; replies are whole lines, the error queue
// stays bounded, and nothing crashes.
#include "scpi/session.h"

#include "tavlo_common/board.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    bool read_only = in.ConsumeBool();
    // A fresh bus and card each run, so an input replays the same way.
    tavlo::common::open_adapter(std::string("sim:slot=5,analog=3,power=2,digital=4"));
    boost::asio::io_context io;
    tavlo::server::Instrument instrument(io, 5, read_only);
    tavlo::scpi::Session session(instrument, {tavlo::server::FrontEnd::Raw, "fuzz"});
    std::string out;
    while (in.remaining_bytes() > 0) {
        size_t piece = in.ConsumeIntegralInRange<size_t>(1, 64);
        std::string bytes = in.ConsumeBytesAsString(piece);
        size_t before = out.size();
        session.feed(bytes, out);
        if (out.size() > before && out.back() != '\n') std::abort();
        if (session.error_count() > tavlo::scpi::kErrorQueueSize) std::abort();
    }
    return 0;
}
