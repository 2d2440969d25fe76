// A VXI-11 client's bytes as the server takes them: records reassembled from pieces of any size, each decoded as a
// call message, its arguments as every procedure's type, freed again; the replies encoded for them. Nothing may
// crash, leak or allocate beyond what a record can hold.
#include "rpc_message.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

using namespace tavlo::vxi11;

namespace {

template <class T> void try_arguments(const std::string &record, bool_t (*fn)(XDR *, T *)) {
    CallMessage call(record);
    T value;
    if (call.arguments(fn, &value)) xdr_free(xdr_proc(fn), &value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    RecordReader reader(64 * 1024);
    while (in.remaining_bytes() > 0) {
        std::string piece = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 512));
        if (!reader.feed(piece)) break;
        while (auto record = reader.next()) {
            if (record->size() > 64 * 1024) std::abort();
            CallMessage call(*record);
            if (!call.ok()) continue;
            try_arguments(*record, xdr_Create_LinkParms);
            try_arguments(*record, xdr_Device_WriteParms);
            try_arguments(*record, xdr_Device_ReadParms);
            try_arguments(*record, xdr_Device_GenericParms);
            try_arguments(*record, xdr_Device_LockParms);
            try_arguments(*record, xdr_Device_EnableSrqParms);
            try_arguments(*record, xdr_Device_RemoteFunc);
            try_arguments(*record, xdr_Device_DocmdParms);
            try_arguments(*record, xdr_Device_Link);
            Device_Error e{long(call.procedure() & 0xff)};
            if (success_reply(call.xid(), xdr_Device_Error, e).size() != 32) std::abort();
            if (accept_error_reply(call.xid(), GARBAGE_ARGS).empty()) std::abort();
        }
    }
    return 0;
}
