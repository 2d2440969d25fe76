// The local socket's messages, byte by byte.
#include "tavlo_common/local_protocol.h"

#include "tavlo_common/record.h"

#include <chrono>
#include <cstring>
#include <iterator>

namespace tavlo::common::local {
namespace {

// The first byte of every reply; a failed reply carries an encoded Error after it.
enum Outcome : uint8_t { kOk = 0, kFailed = 1 };

// Appends fixed-width little-endian fields to a string. A text is its u32 byte count followed by
// the raw bytes, with no terminator.
class Writer {
public:
    void u8(uint8_t v) { out_.push_back(char(v)); }
    void u16(uint16_t v) { le(v, 2); }
    void u32(uint32_t v) { le(v, 4); }
    // Signed values go out as their two's-complement bit pattern through the unsigned cast;
    // Reader::i32 and i64 turn the pattern back.
    void i32(int32_t v) { le(uint32_t(v), 4); }
    void i64(int64_t v) { le(uint64_t(v), 8); }
    // The double's bytes are copied into an integer and sent low byte first like any other 8-byte
    // field.
    void f64(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        le(bits, 8);
    }
    void text(std::string_view s) {
        u32(uint32_t(s.size()));
        out_.append(s);
    }
    // Moves the buffer out, so a Writer yields one message.
    std::string take() { return std::move(out_); }

private:
    // Byte i holds bits 8i to 8i+7: u16 0x1234 goes out as 0x34, 0x12.
    void le(uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out_.push_back(char((v >> (8 * i)) & 0xFF));
    }
    std::string out_;
};

// Reads from the front of a view it does not own, so the message must outlive it. Every read
// checks the remaining length first and throws ProtocolError when too few bytes are left.
class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}
    uint8_t u8() { return uint8_t(le(1)); }
    uint16_t u16() { return uint16_t(le(2)); }
    uint32_t u32() { return uint32_t(le(4)); }
    int32_t i32() { return int32_t(uint32_t(le(4))); }
    int64_t i64() { return int64_t(le(8)); }
    double f64() {
        uint64_t bits = le(8);
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    std::string text() {
        uint32_t n = u32();
        // The length is checked before substr, so a length larger than the rest throws instead of
        // being cut.
        need(n);
        std::string s(in_.substr(0, n));
        in_.remove_prefix(n);
        return s;
    }
    // A count of items each at least min_size bytes long: never more than the message can hold.
    uint32_t count(size_t min_size) {
        uint32_t n = u32();
        // With 10 bytes left and min_size 4 the count may be at most 2. Vectors sized from a count
        // therefore never exceed what the remaining bytes could fill.
        if (n > in_.size() / min_size) throw ProtocolError("a count beyond the message's length");
        return n;
    }
    // Trailing bytes after a complete message make it fail rather than being ignored.
    void done() const {
        if (!in_.empty()) throw ProtocolError("bytes after the end of a message");
    }

private:
    void need(size_t n) const {
        if (in_.size() < n) throw ProtocolError("a message cut short");
    }
    uint64_t le(int bytes) {
        need(size_t(bytes));
        uint64_t v = 0;
        // Each char goes through uint8_t first, so a byte of 0x80 or more does not sign-extend
        // into the higher bits.
        for (int i = 0; i < bytes; ++i) v |= uint64_t(uint8_t(in_[size_t(i)])) << (8 * i);
        in_.remove_prefix(size_t(bytes));
        return v;
    }
    std::string_view in_;
};

// Any byte up to Kind::Digital's value is cast to a Kind; larger ones are refused.
Kind kind_from(uint8_t v) {
    if (v > uint8_t(Kind::Digital)) throw ProtocolError("no such kind");
    return Kind(v);
}

// The byte is a position in the kind's list of quantities, the same index that quantity_index
// gives on the sending side.
const Quantity &quantity_from(Kind kind, uint8_t index) {
    auto qs = quantities(kind);
    if (index >= qs.size()) throw ProtocolError("no such quantity");
    return qs[index];
}

// Only 1..255 is checked on the wire; narrower per-kind ranges are not applied here.
unsigned channel_from(uint32_t v) {
    if (v < 1 || v > 255) throw ProtocolError("no such channel");
    return v;
}

// A fixed 52-byte layout: 3 counts as u32 and 5 f64 values. get_capabilities reads them in exactly
// this order.
void put(Writer &w, const Capabilities &c) {
    w.u32(c.analog.count);
    w.f64(c.analog.min);
    w.f64(c.analog.max);
    w.u32(c.power.count);
    w.f64(c.power.min);
    w.f64(c.power.max);
    w.f64(c.power.currmax);
    w.u32(c.digital.count);
}

Capabilities get_capabilities(Reader &r) {
    Capabilities c;
    c.analog.count = r.u32();
    c.analog.min = r.f64();
    c.analog.max = r.f64();
    c.power.count = r.u32();
    c.power.min = r.f64();
    c.power.max = r.f64();
    c.power.currmax = r.f64();
    c.digital.count = r.u32();
    return c;
}

// Always 9 bytes: a presence flag, then the value or 0. The layout is the same whether or not the
// value is present.
void put(Writer &w, const std::optional<double> &v) {
    w.u8(v ? 1 : 0);
    w.f64(v.value_or(0));
}

std::optional<double> get_optional(Reader &r) {
    bool has = r.u8() != 0;
    double v = r.f64();
    return has ? std::optional<double>(v) : std::nullopt;
}

// Field order is function, status, message, io_message; get_call reads the same order.
void put(Writer &w, const CallError &c) {
    w.text(c.function);
    w.i32(c.status);
    w.text(c.message);
    w.text(c.io_message);
}

CallError get_call(Reader &r) {
    CallError c;
    c.function = r.text();
    c.status = r.i32();
    c.message = r.text();
    c.io_message = r.text();
    return c;
}

void put_texts(Writer &w, const std::vector<std::string> &texts) {
    w.u32(uint32_t(texts.size()));
    for (const std::string &t : texts) w.text(t);
}

// count(4): each text takes at least its 4-byte length.
std::vector<std::string> get_texts(Reader &r) {
    std::vector<std::string> out(r.count(4));
    for (std::string &t : out) t = r.text();
    return out;
}

void put_calls(Writer &w, const std::vector<CallError> &calls) {
    w.u32(uint32_t(calls.size()));
    for (const CallError &c : calls) put(w, c);
}

// count(16): the smallest CallError is three empty texts (12 bytes) plus the 4-byte status.
std::vector<CallError> get_calls(Reader &r) {
    std::vector<CallError> out(r.count(16));
    for (CallError &c : out) c = get_call(r);
    return out;
}

// The reader of a reply: past its outcome, or the error it carries thrown.
Reader opened(std::string_view message);

// Opens a reply, throwing its Error if it failed, reads the value, then requires that nothing is
// left over.
template <class F> auto whole(std::string_view message, F get) {
    Reader r = opened(message);
    auto v = get(r);
    r.done();
    return v;
}

// An OK reply: the outcome byte, then the value as put_value writes it.
template <class T, class F> std::string ok(const T &value, F put_value) {
    Writer w;
    w.u8(kOk);
    put_value(w, value);
    return w.take();
}

// Reads the fields in reply_error's order. The refusal and the slots are read even when unused, so
// the end check below sees the true end.
Error get_error(Reader &r) {
    auto fault = r.u8();
    if (fault > uint8_t(Fault::Failed)) throw ProtocolError("no such fault");
    std::string text = r.text();
    std::vector<CallError> calls = get_calls(r);
    std::optional<Refusal> refusal;
    if (r.u8()) {
        Refusal f;
        f.channel = r.u32();
        f.quantity = r.text();
        f.hardware = r.u8() != 0;
        f.lower = r.text();
        f.upper = r.text();
        f.value = r.f64();
        f.low = r.f64();
        f.high = r.f64();
        refusal = std::move(f);
    }
    // count(1): each slot is a single byte.
    std::vector<uint8_t> slots(r.count(1));
    for (uint8_t &s : slots) s = r.u8();
    // The end is checked here because opened() throws this Error before whole() could check it.
    r.done();
    // The Error as the shared layer made it, with whatever it carried.
    if (!calls.empty()) return Error(std::move(calls), text);
    if (refusal) return Error(std::move(*refusal), text);
    return Error(Fault(fault), text, std::move(slots));
}

// A failed reply is thrown as the Error it carries, so a caller of result_of sees the same kind of
// Error the other side produced. An OK reply returns the reader positioned just past the outcome
// byte.
Reader opened(std::string_view message) {
    Reader r(message);
    uint8_t outcome = r.u8();
    if (outcome == kFailed) throw get_error(r);
    if (outcome != kOk) throw ProtocolError("a reply of no known outcome");
    return r;
}

}  // namespace

// Besides naming ops for display, decode_request uses this to tell a valid op byte from an invalid
// one. An Op without a case here returns "unknown" and would be refused on receipt.
const char *op_name(Op op) {
    switch (op) {
    case Op::Hello: return "hello";
    case Op::Scan: return "scan";
    case Op::Present: return "present";
    case Op::Check: return "check";
    case Op::Capabilities: return "capabilities";
    case Op::Identity: return "identity";
    case Op::Housekeeping: return "housekeeping";
    case Op::Uptime: return "uptime";
    case Op::ReadQuantity: return "read";
    case Op::ReadChannels: return "read_channels";
    case Op::Apply: return "apply";
    case Op::AllOff: return "all_off";
    case Op::SafeState: return "safe_state";
    case Op::Names: return "names";
    case Op::SetName: return "set_name";
    case Op::Record: return "record";
    case Op::SetSlew: return "set_slew";
    case Op::Journal: return "journal";
    case Op::SequenceRun: return "sequence_run";
    case Op::SequenceTrigger: return "sequence_trigger";
    case Op::SequenceAbort: return "sequence_abort";
    case Op::SequenceStatus: return "sequence_status";
    }
    return "unknown";
}

// Writes the op byte, then the fields of that op. decode_request must read the same fields in the
// same order.
std::string encode(const Request &q) {
    Writer w;
    w.u8(uint8_t(q.op));
    switch (q.op) {
    case Op::Hello: w.u16(q.version); break;
    case Op::Scan: break;
    case Op::Present:
    case Op::Check:
    case Op::Capabilities:
    case Op::Identity:
    case Op::Housekeeping:
    case Op::Uptime:
    case Op::SafeState: w.u8(q.slot); break;
    case Op::ReadQuantity:
        w.u8(q.slot);
        w.u8(uint8_t(q.kind));
        w.u8(uint8_t(quantity_index(*q.quantity)));
        // Only the first channel is sent; at() throws if there are none.
        w.u32(q.channels.at(0));
        break;
    case Op::ReadChannels:
        w.u8(q.slot);
        w.u8(uint8_t(q.kind));
        w.u32(uint32_t(q.channels.size()));
        for (unsigned ch : q.channels) w.u32(ch);
        break;
    case Op::Apply:
        w.u8(q.slot);
        w.u8(uint8_t(q.kind));
        // A flag byte tells whether capabilities follow.
        w.u8(q.caps ? 1 : 0);
        if (q.caps) put(w, *q.caps);
        // The plan is a count of channels. Each channel carries its number and a count of
        // settings, and each setting is a quantity index byte plus an f64.
        w.u32(uint32_t(q.plan.size()));
        for (const ChannelSettings &c : q.plan) {
            w.u32(c.channel);
            w.u32(uint32_t(c.settings.size()));
            for (const Setting &s : c.settings) {
                w.u8(uint8_t(quantity_index(*s.quantity)));
                w.f64(s.value);
            }
        }
        break;
    case Op::AllOff:
        w.u8(q.slot);
        // AllOff always carries capabilities; value() throws bad_optional_access when there are
        // none.
        put(w, q.caps.value());
        break;
    case Op::Names: break;
    case Op::SetName:
        w.u8(q.slot);
        w.u8(uint8_t(q.kind));
        w.u32(q.channels.at(0));
        w.text(q.name);
        break;
    case Op::Record:
        w.u8(q.slot);
        w.u8(q.parts);
        break;
    case Op::SetSlew:
        w.u8(q.slot);
        w.u8(uint8_t(q.kind));
        w.u8(uint8_t(quantity_index(*q.quantity)));
        w.u32(uint32_t(q.channels.size()));
        for (unsigned ch : q.channels) w.u32(ch);
        w.f64(q.rate);
        break;
    case Op::Journal: w.text(q.journal_filter); break;
    case Op::SequenceRun:
        w.u8(q.slot);
        w.u8(q.mode);
        w.text(q.text);
        break;
    case Op::SequenceAbort: w.u8(q.mode); break;
    case Op::SequenceTrigger:
    case Op::SequenceStatus: break;
    }
    return w.take();
}

// The mirror of encode. The byte is cast to Op before it is checked, and op_name's "unknown"
// default marks a byte no case matches.
Request decode_request(std::string_view message) {
    Reader r(message);
    Request q;
    uint8_t op = r.u8();
    // op_name() lists every operation there is: one list to keep.
    if (std::string_view(op_name(Op(op))) == "unknown") throw ProtocolError("no such operation");
    q.op = Op(op);
    switch (q.op) {
    case Op::Hello: q.version = r.u16(); break;
    case Op::Scan: break;
    case Op::Present:
    case Op::Check:
    case Op::Capabilities:
    case Op::Identity:
    case Op::Housekeeping:
    case Op::Uptime:
    case Op::SafeState: q.slot = r.u8(); break;
    case Op::ReadQuantity:
        q.slot = r.u8();
        q.kind = kind_from(r.u8());
        q.quantity = &quantity_from(q.kind, r.u8());
        q.channels = {channel_from(r.u32())};
        break;
    case Op::ReadChannels: {
        q.slot = r.u8();
        q.kind = kind_from(r.u8());
        // count(4): each channel is a u32.
        uint32_t n = r.count(4);
        for (uint32_t i = 0; i < n; ++i) q.channels.push_back(channel_from(r.u32()));
        break;
    }
    case Op::Apply: {
        q.slot = r.u8();
        q.kind = kind_from(r.u8());
        if (r.u8()) q.caps = get_capabilities(r);
        // count(8): a channel entry is at least its number and its settings count.
        uint32_t channels = r.count(8);
        for (uint32_t i = 0; i < channels; ++i) {
            ChannelSettings c{channel_from(r.u32()), {}};
            // count(9): each setting is a quantity byte plus an f64.
            uint32_t settings = r.count(9);
            for (uint32_t k = 0; k < settings; ++k) {
                const Quantity &quantity = quantity_from(q.kind, r.u8());
                c.settings.push_back({&quantity, r.f64()});
            }
            q.plan.push_back(std::move(c));
        }
        break;
    }
    case Op::AllOff:
        q.slot = r.u8();
        q.caps = get_capabilities(r);
        break;
    case Op::Names: break;
    case Op::SetName:
        q.slot = r.u8();
        q.kind = kind_from(r.u8());
        q.channels = {channel_from(r.u32())};
        q.name = r.text();
        break;
    case Op::Record:
        q.slot = r.u8();
        q.parts = r.u8();
        // parts is a bit set over kRecordParts. With three parts, 0..7 pass and 8 is refused.
        if (q.parts >= 1 << std::size(kRecordParts)) throw ProtocolError("no such part of a record");
        break;
    case Op::SetSlew: {
        q.slot = r.u8();
        q.kind = kind_from(r.u8());
        q.quantity = &quantity_from(q.kind, r.u8());
        uint32_t n = r.count(4);
        for (uint32_t c = 0; c < n; ++c) q.channels.push_back(channel_from(r.u32()));
        q.rate = r.f64();
        break;
    }
    case Op::Journal: q.journal_filter = r.text(); break;
    case Op::SequenceRun:
        q.slot = r.u8();
        q.mode = r.u8();
        q.text = r.text();
        break;
    case Op::SequenceAbort: q.mode = r.u8(); break;
    case Op::SequenceTrigger:
    case Op::SequenceStatus: break;
    }
    r.done();
    return q;
}

// Just the outcome byte; ok_of accepts exactly this.
std::string reply_ok() { return std::string(1, char(kOk)); }

std::string reply(bool value) {
    return ok(value, [](Writer &w, bool v) { w.u8(v ? 1 : 0); });
}

std::string reply(double value) {
    return ok(value, [](Writer &w, double v) { w.f64(v); });
}

// A count, then one byte per slot; the u8 + count(1) reader below takes it back.
std::string reply(const std::vector<uint8_t> &slots) {
    return ok(slots, [](Writer &w, const std::vector<uint8_t> &s) {
        w.u32(uint32_t(s.size()));
        for (uint8_t slot : s) w.u8(slot);
    });
}

std::string reply(const Capabilities &caps) {
    return ok(caps, [](Writer &w, const Capabilities &c) { put(w, c); });
}

// Product id as text, number u32, firmware version u16, date as text, read back in this order.
std::string reply(const Identity &identity) {
    return ok(identity, [](Writer &w, const Identity &id) {
        w.text(id.product_id);
        w.u32(id.product_number);
        w.u16(id.firmware_version);
        w.text(id.firmware_date);
    });
}

std::string reply(const Housekeeping &housekeeping) {
    return ok(housekeeping, [](Writer &w, const Housekeeping &hk) {
        put(w, hk.supply_5v);
        put(w, hk.supply_3v);
        put(w, hk.temperature_c);
    });
}

namespace {
// Each reading is its kind byte, channel u32, value count and f64 values, at least 9 bytes. That
// minimum is why get_readings uses count(9).
void put_readings(Writer &w, const std::vector<ChannelReading> &rs) {
    w.u32(uint32_t(rs.size()));
    for (const ChannelReading &r : rs) {
        w.u8(uint8_t(r.kind));
        w.u32(r.channel);
        w.u32(uint32_t(r.values.size()));
        for (double v : r.values) w.f64(v);
    }
}
}  // namespace

std::string reply(const std::vector<ChannelReading> &readings) {
    return ok(readings, [](Writer &w, const std::vector<ChannelReading> &rs) { put_readings(w, rs); });
}


// A flag byte tells whether housekeeping follows. The uptime is always written as an optional.
std::string reply(const RecordReading &reading) {
    return ok(reading, [](Writer &w, const RecordReading &rec) {
        put_readings(w, rec.channels);
        w.u8(rec.housekeeping ? 1 : 0);
        if (rec.housekeeping) {
            put(w, rec.housekeeping->supply_5v);
            put(w, rec.housekeeping->supply_3v);
            put(w, rec.housekeeping->temperature_c);
        }
        put(w, rec.uptime_s);
    });
}

// Three lists in order. The reader requires failed_what to have one entry per failure.
std::string reply(const OffReport &report) {
    return ok(report, [](Writer &w, const OffReport &r) {
        put_texts(w, r.switched_off);
        put_calls(w, r.failures);
        put_texts(w, r.failed_what);
    });
}

// The counters go out as i64 bit patterns and are cast back to uint64 on reading, so the whole
// unsigned range survives the round trip.
std::string reply(const SequenceStatus &status) {
    return ok(status, [](Writer &w, const SequenceStatus &st) {
        w.u8(st.running);
        w.i64(int64_t(st.steps_run));
        w.i64(int64_t(st.total));
        w.u8(st.aborted);
        w.u8(st.restored);
    });
}

std::string reply(const OwnerInfo &owner) {
    return ok(owner, [](Writer &w, const OwnerInfo &o) {
        w.u16(o.version);
        // An absent owner is sent as pid 0 and an empty program. The reader always builds an owner
        // from these fields, so it arrives as that pid and program.
        w.i32(o.port.owner ? o.port.owner->pid : 0);
        w.text(o.port.owner ? o.port.owner->program : "");
        w.u8(uint8_t(o.port.kind));
        w.text(o.port.name);
        w.u8(o.port.created ? 1 : 0);
        // The creation time as milliseconds since the epoch, after a presence flag. Anything finer
        // than a millisecond is dropped.
        w.i64(o.port.created
                  ? std::chrono::duration_cast<std::chrono::milliseconds>(o.port.created->time_since_epoch()).count()
                  : 0);
    });
}

// Each entry is its kind byte, channel u32 and name text.
std::string reply(const ChannelNames &names) {
    return ok(names, [](Writer &w, const ChannelNames &n) {
        w.u32(uint32_t(n.entries().size()));
        for (const ChannelName &e : n.entries()) {
            w.u8(uint8_t(e.kind));
            w.u32(e.channel);
            w.text(e.name);
        }
    });
}

// The layout get_error reads: outcome, fault, text, calls, a flagged refusal, then a count of
// slots and one byte each.
std::string reply_error(const Error &error) {
    Writer w;
    w.u8(kFailed);
    w.u8(uint8_t(error.fault()));
    w.text(error.what());
    put_calls(w, error.calls());
    const std::optional<Refusal> &f = error.refusal();
    w.u8(f ? 1 : 0);
    if (f) {
        w.u32(f->channel);
        w.text(f->quantity);
        w.u8(f->hardware ? 1 : 0);
        w.text(f->lower);
        w.text(f->upper);
        w.f64(f->value);
        w.f64(f->low);
        w.f64(f->high);
    }
    w.u32(uint32_t(error.slots().size()));
    for (uint8_t s : error.slots()) w.u8(s);
    return w.take();
}

// Accepts only an OK reply with nothing after the outcome byte.
void ok_of(std::string_view message) {
    whole(message, [](Reader &) { return 0; });
}

template <> bool result_of<bool>(std::string_view message) {
    return whole(message, [](Reader &r) { return r.u8() != 0; });
}

template <> double result_of<double>(std::string_view message) {
    return whole(message, [](Reader &r) { return r.f64(); });
}

template <> std::vector<uint8_t> result_of<std::vector<uint8_t>>(std::string_view message) {
    return whole(message, [](Reader &r) {
        std::vector<uint8_t> slots(r.count(1));
        for (uint8_t &s : slots) s = r.u8();
        return slots;
    });
}

template <> Capabilities result_of<Capabilities>(std::string_view message) {
    return whole(message, [](Reader &r) { return get_capabilities(r); });
}

template <> Identity result_of<Identity>(std::string_view message) {
    return whole(message, [](Reader &r) {
        Identity id;
        id.product_id = r.text();
        id.product_number = r.u32();
        id.firmware_version = r.u16();
        id.firmware_date = r.text();
        return id;
    });
}

template <> Housekeeping result_of<Housekeeping>(std::string_view message) {
    return whole(message, [](Reader &r) {
        Housekeeping hk;
        hk.supply_5v = get_optional(r);
        hk.supply_3v = get_optional(r);
        hk.temperature_c = get_optional(r);
        return hk;
    });
}

namespace {
// count(9): kind, channel and value count make at least 9 bytes. Each value count must equal the
// kind's number of quantities, so value i lines up with quantity i, as channel_json expects.
std::vector<ChannelReading> get_readings(Reader &r) {
    std::vector<ChannelReading> out(r.count(9));
    for (ChannelReading &c : out) {
        c.kind = kind_from(r.u8());
        c.channel = r.u32();
        c.values.resize(r.count(8));
        for (double &v : c.values) v = r.f64();
        if (c.values.size() != quantities(c.kind).size()) throw ProtocolError("a reading of another size");
    }
    return out;
}
}  // namespace

template <> std::vector<ChannelReading> result_of<std::vector<ChannelReading>>(std::string_view message) {
    return whole(message, [](Reader &r) { return get_readings(r); });
}


template <> RecordReading result_of<RecordReading>(std::string_view message) {
    return whole(message, [](Reader &r) {
        RecordReading rec;
        rec.channels = get_readings(r);
        if (r.u8()) {
            Housekeeping hk;
            hk.supply_5v = get_optional(r);
            hk.supply_3v = get_optional(r);
            hk.temperature_c = get_optional(r);
            rec.housekeeping = hk;
        }
        rec.uptime_s = get_optional(r);
        return rec;
    });
}

template <> OffReport result_of<OffReport>(std::string_view message) {
    return whole(message, [](Reader &r) {
        OffReport report;
        report.switched_off = get_texts(r);
        report.failures = get_calls(r);
        report.failed_what = get_texts(r);
        if (report.failed_what.size() != report.failures.size()) throw ProtocolError("failures without their outputs");
        return report;
    });
}

template <> SequenceStatus result_of<SequenceStatus>(std::string_view message) {
    return whole(message, [](Reader &r) {
        SequenceStatus st;
        st.running = r.u8() != 0;
        st.steps_run = uint64_t(r.i64());
        st.total = uint64_t(r.i64());
        st.aborted = r.u8() != 0;
        st.restored = r.u8() != 0;
        return st;
    });
}

template <> OwnerInfo result_of<OwnerInfo>(std::string_view message) {
    return whole(message, [](Reader &r) {
        OwnerInfo o;
        o.version = r.u16();
        PortOwner owner;
        owner.pid = r.i32();
        owner.program = r.text();
        o.port.owner = std::move(owner);
        uint8_t kind = r.u8();
        // Port kinds above I2cDev are refused.
        if (kind > uint8_t(PortInfo::Kind::I2cDev)) throw ProtocolError("no such port kind");
        o.port.kind = PortInfo::Kind(kind);
        o.port.name = r.text();
        bool has_created = r.u8() != 0;
        int64_t ms = r.i64();
        // The millisecond field is always present and is used only when the flag is set.
        if (has_created) o.port.created = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
        return o;
    });
}

template <> ChannelNames result_of<ChannelNames>(std::string_view message) {
    return whole(message, [](Reader &r) {
        ChannelNames names;
        // count(9): kind byte, channel u32 and the text's 4-byte length.
        uint32_t n = r.count(9);
        for (uint32_t i = 0; i < n; ++i) {
            Kind kind = kind_from(r.u8());
            unsigned channel = channel_from(r.u32());
            std::string name = r.text();
            try {
                // The names go through set() with its own checks. Any Error it throws becomes a
                // ProtocolError carrying the same text.
                names.set(kind, channel, name);
            } catch (const Error &e) {
                throw ProtocolError(std::string("a list of names that breaks their rules: ") + e.what());
            }
        }
        return names;
    });
}

// A journal page is one text after the OK byte.
std::string reply_journal(std::string_view page) {
    return ok(page, [](Writer &w, std::string_view p) { w.text(p); });
}

std::string journal_of(std::string_view message) {
    return whole(message, [](Reader &r) { return r.text(); });
}

// Prefixes the message with kHeaderSize bytes of its length, low byte first. A 300-byte message
// starts 0x2C, 0x01, followed by zero bytes.
std::string framed(const std::string &message) {
    std::string out(kHeaderSize, '\0');
    auto n = uint32_t(message.size());
    for (size_t i = 0; i < kHeaderSize; ++i) out[i] = char((n >> (8 * i)) & 0xFF);
    return out + message;
}

// Reads the length from the first four header bytes, little-endian; header must point to at least
// four bytes.
uint32_t message_length(const unsigned char *header) {
    return uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 | uint32_t(header[3]) << 24;
}

}  // namespace tavlo::common::local
