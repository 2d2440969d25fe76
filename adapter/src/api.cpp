// The 11 exported calls: argument checks, the held write of a query, the
// error texts and the bus trace. The port only moves bytes.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "korvan.h"
#include "korvan_claim.h"
#include "names.h"
#include "port.h"
#include "settings_text.h"

namespace korvan {
namespace {

constexpr size_t kMaxSend = 32;
constexpr int32_t kMaxReceive = 255;

struct Adapter {
    std::unique_ptr<Port> port;
    bool open = false;
    uint8_t held[kMaxSend] = {};
    size_t held_n = 0;  // nonzero: a write with stop 0 waits for its read
    std::string error = "no error";
    std::string io_error = "no error";
    std::FILE *trace = nullptr;

    ~Adapter() {
        if (trace) std::fclose(trace);
    }
};

Adapter &adapter() {
    static Adapter a;
    return a;
}

std::string function_name(Op op) { return std::string("KORVAN_") + op_name(op); }

int32_t failed(Op op, int32_t status, const std::string &what, std::string cause) {
    Adapter &a = adapter();
    a.error = function_name(op) + ": " + what;
    a.io_error = std::move(cause);
    return status;
}

// A failure reported by the port.
int32_t failed(Op op, const Outcome &o) { return failed(op, o.status, o.problem, o.cause); }

// A failure of an operation on device 1: names the device and the slot.
int32_t device_failed(Op op, const Outcome &o) {
    return failed(op, o.status, o.problem + " from device 1 in slot " + settings::slot_text(adapter().port->slot()),
                  o.cause);
}

__attribute__((format(printf, 2, 3))) int32_t bad_argument(Op op, const char *fmt, ...) {
    char what[160];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    return failed(op, KORVAN_E_BAD_ARGUMENT, what, "no bus access: the call was refused");
}

// True when open; otherwise records "not open".
bool is_open(Op op) {
    if (adapter().open) return true;
    failed(op, KORVAN_E_NOT_OPEN, "not open", "no bus access: KORVAN_Open has not succeeded");
    return false;
}

// Send, Check and SetSlot break a query whose write is held: the write is
// dropped unsent, since sending it late would put a command on the bus that
// the caller did not ask for in that shape.
bool breaks_query(Op op) {
    Adapter &a = adapter();
    if (!a.held_n) return false;
    char cause[96];
    std::snprintf(cause, sizeof cause, "held write of %zu byte(s), command 0x%02X, dropped unsent", a.held_n,
                  a.held[0]);
    a.held_n = 0;
    failed(op, KORVAN_E_SEQUENCE, "a held write to device 1 (stop 0) was not followed by a read and was dropped",
           cause);
    return true;
}

// ---- trace ----------------------------------------------------------------

// A trace line under construction; never runs past its buffer (a long
// cause is cut).
struct Line {
    char text[1280];
    size_t n = 0;

    __attribute__((format(printf, 2, 3))) void add(const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        int k = std::vsnprintf(text + n, sizeof text - n, fmt, ap);
        va_end(ap);
        if (k > 0) n = std::min(n + size_t(k), sizeof text - 1);
    }
    void hex(const uint8_t *bytes, size_t count) {
        for (size_t i = 0; i < count; ++i) add(i ? " %02X" : "%02X", bytes[i]);
    }
};

// One line per bus exchange, e.g.
// 2026-03-01T14:03:07.123456 bus=default slot=05h dev=1 query W=[05] rstart R=[10 00 00 00 00 02] stop status=0 ok
void trace(const uint8_t *wr, size_t wn, const uint8_t *rd, size_t rn, const int *found, const Outcome &o) {
    Adapter &a = adapter();
    if (!a.trace) return;
    Line line;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    line.n = std::strftime(line.text, sizeof line.text, "%Y-%m-%dT%H:%M:%S", &local);
    const char *kind = found ? "probe" : (wn && rn) ? "query" : wn ? "write" : "read";
    line.add(".%06ld bus=%s slot=%02Xh dev=1 %s", long(ts.tv_nsec / 1000), a.port->trace_name().c_str(), a.port->slot(),
             kind);
    if (wn) {
        line.add(" W=[");
        line.hex(wr, wn);
        line.add("]%s", rn ? " rstart" : "");
    }
    if (rn) {
        line.add(" R=[");
        if (o.status == KORVAN_OK) line.hex(rd, rn);
        line.add("]");
    }
    if (found) {
        if (o.status == KORVAN_OK)
            line.add(" found=%d", *found);
        else
            line.add(" found=-");
    }
    line.add(" stop status=%d %s", int(o.status), status_text(o.status));
    if (o.status != KORVAN_OK) line.add(" (%s)", o.cause.c_str());
    std::fputs(line.text, a.trace);
    std::fputc('\n', a.trace);
    std::fflush(a.trace);  // someone may be tailing the file
}

// ---- bus exchanges ----------------------------------------------------------

// The fault hook for op, then, unless it failed, the operation itself.
template <class Operation> Outcome guarded(Port &port, Op op, int command, Operation &&operation) {
    Outcome o = port.inject(op, command);
    return o.status == KORVAN_OK ? operation() : o;
}

// One transfer through the fault hook and the port, traced. The command is
// the first written byte, or -1 for a plain read.
Outcome exchange(Op op, const uint8_t *wr, size_t wn, uint8_t *rd, size_t rn) {
    Adapter &a = adapter();
    Outcome o = guarded(*a.port, op, wn ? wr[0] : -1, [&] { return a.port->transfer(wr, wn, rd, rn); });
    trace(wr, wn, rd, rn, nullptr, o);
    return o;
}

// Validation shared by both reads; returns the status. Any failure drops a
// held write: the query it belonged to has failed.
int32_t check_read_arguments(Op op, int32_t device, const void *buffer, int32_t n, int32_t lo, const char *n_name,
                             int32_t stop) {
    Adapter &a = adapter();
    int32_t status = KORVAN_OK;
    if (!is_open(op))
        status = KORVAN_E_NOT_OPEN;
    else if (device != 1)
        status = bad_argument(op, "device %d is not 1", int(device));
    else if (!buffer)
        status = bad_argument(op, "null buffer pointer");
    else if (n < lo || n > kMaxReceive)
        status = bad_argument(op, "%s %d is outside %d..%d", n_name, int(n), int(lo), int(kMaxReceive));
    else if (stop == 0)
        status = bad_argument(op, "stop flag 0: a read must end with a stop (stop 1)");
    else if (stop != 1)
        status = bad_argument(op, "stop flag %d is not 0 or 1", int(stop));
    if (status != KORVAN_OK) a.held_n = 0;
    return status;
}

// A read: with a held write, the two go out as one query after a repeated
// start; without, a plain read.
Outcome query_or_read(Op op, uint8_t *rd, size_t rn) {
    Adapter &a = adapter();
    size_t wn = a.held_n;
    a.held_n = 0;
    return exchange(op, a.held, wn, rd, rn);
}

}  // namespace
}  // namespace korvan

using namespace korvan;

extern "C" {

uint16_t KORVAN_Version(void) { return reported_version(std::getenv("KORVAN_PORT")); }

int32_t KORVAN_Open(void) {
    Adapter &a = adapter();
    a.open = false;
    a.held_n = 0;
    a.port.reset();
    if (a.trace) {
        std::fclose(a.trace);
        a.trace = nullptr;
    }

    Outcome why;
    std::unique_ptr<Port> port = make_port(std::getenv("KORVAN_PORT"), why);
    if (!port) return failed(Op::Open, why);
    if (const char *path = std::getenv("KORVAN_TRACE"); path && *path) {
        a.trace = std::fopen(path, "a");
        if (!a.trace)
            return failed(Op::Open, KORVAN_E_IO,
                          std::string("cannot open the trace file '") + path + "' (KORVAN_TRACE)",
                          std::strerror(errno));
    }
    Outcome o = guarded(*port, Op::Open, -1, [&] {
        Outcome opened = port->open();
        return opened.status == KORVAN_OK ? port->check_claim() : opened;
    });
    if (o.status != KORVAN_OK) {
        if (a.trace) {
            std::fclose(a.trace);
            a.trace = nullptr;
        }
        return failed(Op::Open, o);
    }
    a.port = std::move(port);
    a.open = true;
    return KORVAN_OK;
}

int32_t KORVAN_Flush_LPT(void) {
    Adapter &a = adapter();
    if (!is_open(Op::Flush)) return KORVAN_E_NOT_OPEN;
    a.held_n = 0;  // dropping a half-built query is what a flush is for
    Outcome o = guarded(*a.port, Op::Flush, -1, [&] { return a.port->flush(); });
    return o.status == KORVAN_OK ? KORVAN_OK : failed(Op::Flush, o);
}

const char *KORVAN_ErrorMessage(void) { return adapter().error.c_str(); }

const char *KORVAN_IO_ErrorMessage(void) { return adapter().io_error.c_str(); }

int32_t KORVAN_GetSlot(uint8_t *slot, int32_t backplane, int32_t reserved) {
    constexpr Op op = Op::GetSlot;
    Adapter &a = adapter();
    if (!is_open(op)) return KORVAN_E_NOT_OPEN;
    if (!slot) return bad_argument(op, "null slot pointer");
    if (backplane != 1) return bad_argument(op, "backplane %d is not 1", int(backplane));
    if (reserved != 0) return bad_argument(op, "reserved argument %d is not 0", int(reserved));
    Outcome o = a.port->inject(op, -1);
    if (o.status != KORVAN_OK) return failed(op, o);
    *slot = a.port->slot();
    return KORVAN_OK;
}

int32_t KORVAN_SetSlot(uint8_t slot, int32_t backplane, int32_t reserved) {
    constexpr Op op = Op::SetSlot;
    Adapter &a = adapter();
    if (!is_open(op)) return KORVAN_E_NOT_OPEN;
    if (breaks_query(op)) return KORVAN_E_SEQUENCE;
    if (backplane != 1) return bad_argument(op, "backplane %d is not 1", int(backplane));
    if (reserved != 0) return bad_argument(op, "reserved argument %d is not 0", int(reserved));
    Outcome o = guarded(*a.port, op, -1, [&] { return a.port->select_slot(slot); });
    return o.status == KORVAN_OK ? KORVAN_OK : failed(op, o);
}

int32_t KORVAN_Check(int32_t device, uint8_t *found) {
    constexpr Op op = Op::Check;
    Adapter &a = adapter();
    if (!is_open(op)) return KORVAN_E_NOT_OPEN;
    if (breaks_query(op)) return KORVAN_E_SEQUENCE;
    if (device != 1) return bad_argument(op, "device %d is not 1", int(device));
    if (!found) return bad_argument(op, "null found pointer");
    uint8_t f = 0;
    Outcome o = guarded(*a.port, op, -1, [&] { return a.port->probe(f); });
    int traced = f;
    trace(nullptr, 0, nullptr, 0, &traced, o);
    if (o.status != KORVAN_OK) return device_failed(op, o);
    *found = f ? 1 : 0;
    return KORVAN_OK;
}

int32_t KORVAN_Send(int32_t device, const uint8_t *bytes, int32_t count, int32_t stop) {
    constexpr Op op = Op::Send;
    Adapter &a = adapter();
    if (!is_open(op)) return KORVAN_E_NOT_OPEN;
    if (breaks_query(op)) return KORVAN_E_SEQUENCE;
    if (device != 1) return bad_argument(op, "device %d is not 1", int(device));
    if (!bytes) return bad_argument(op, "null bytes pointer");
    if (count < 1 || count > int32_t(kMaxSend))
        return bad_argument(op, "count %d is outside 1..%d", int(count), int(kMaxSend));
    if (stop != 0 && stop != 1) return bad_argument(op, "stop flag %d is not 0 or 1", int(stop));
    if (stop == 0) {
        // The first half of a query: kept until the read, no bus access yet.
        Outcome o = a.port->inject(op, -1);
        if (o.status != KORVAN_OK) return device_failed(op, o);
        std::memcpy(a.held, bytes, size_t(count));
        a.held_n = size_t(count);
        return KORVAN_OK;
    }
    Outcome o = exchange(op, bytes, size_t(count), nullptr, 0);
    return o.status == KORVAN_OK ? KORVAN_OK : device_failed(op, o);
}

int32_t KORVAN_Receive(int32_t device, uint8_t *buffer, int32_t count, int32_t stop) {
    constexpr Op op = Op::Receive;
    if (int32_t status = check_read_arguments(op, device, buffer, count, 1, "count", stop)) return status;
    Outcome o = query_or_read(op, buffer, size_t(count));
    return o.status == KORVAN_OK ? KORVAN_OK : device_failed(op, o);
}

int32_t KORVAN_ReceiveString(int32_t device, char *text, int32_t limit, int32_t stop) {
    constexpr Op op = Op::ReceiveString;
    if (int32_t status = check_read_arguments(op, device, text, limit, 2, "limit", stop)) {
        if (text && limit >= 1) text[0] = '\0';  // "" whenever there is room for it
        return status;
    }
    uint8_t raw[kMaxReceive];
    Outcome o = query_or_read(op, raw, size_t(limit));
    if (o.status != KORVAN_OK) {
        text[0] = '\0';
        return device_failed(op, o);
    }
    // The text ends at its first zero, or is cut to leave room for one.
    const void *zero = std::memchr(raw, 0, size_t(limit));
    size_t n = zero ? size_t(static_cast<const uint8_t *>(zero) - raw) : size_t(limit) - 1;
    std::memcpy(text, raw, n);
    std::memset(text + n, 0, size_t(limit) - n);
    return KORVAN_OK;
}

// The project's own tools' call (korvan_claim.h), outside the adapter's
// published set.
int32_t KORVAN_Claim(void) {
    Adapter &a = adapter();
    Outcome o = a.open ? a.port->claim()
                       : fail(KORVAN_E_NOT_OPEN, "not open", "no bus access: KORVAN_Open has not succeeded");
    if (o.status == KORVAN_OK) return KORVAN_OK;
    a.error = "KORVAN_Claim: " + o.problem;
    a.io_error = o.cause;
    return o.status;
}

}  // extern "C"
