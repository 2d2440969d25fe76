// A connection's instrument logic: line assembly, dispatch, error queue,
// IEEE 488.2 status registers and the commands that need no board.
#include "session.h"
#include "log/log.h"

#include <cmath>

namespace tavlo::scpi {

// Rounds before the range check, so "2.6" gives 3 and "255.4" passes for 0..255. MIN and MAX are
// not accepted here, since parse_number is asked with min_max_allowed false. The test is written
// as "not within" so that any value failing either bound is reported as -222.
long integer_param(const Context &ctx, size_t index, long lo, long hi) {
    double v = std::round(parse_number(ctx.command.params.at(index), Unit::None, false).value);
    if (!(v >= double(lo) && v <= double(hi)))
        throw ScpiError{-222, std::string(ctx.command.params[index]) + " is outside " + std::to_string(lo) + ".." +
                                  std::to_string(hi)};
    return long(v);
}

namespace {

void cls(Context &c) { c.session.clear_status(); }
void ese(Context &c) { c.session.ese = uint8_t(integer_param(c, 0, 0, 255)); }
void ese_q(Context &c) { c.reply = std::to_string(c.session.ese); }
void esr_q(Context &c) { c.reply = std::to_string(c.session.take_esr()); }
// Complete once a running list has ended.
void opc(Context &c) { c.session.opc_when_complete(); }
void opc_q(Context &c) {
    // Only a running list, with a caller that can wait, defers the reply. Under feed() may_wait()
    // is false, so "1" comes back at once.
    if (c.instrument.sequencer().running() && c.session.may_wait()) throw WaitForOperations{};
    c.reply = "1";
}
// Bit 6 (the summary bit) cannot be enabled.
void sre(Context &c) { c.session.sre = uint8_t(integer_param(c, 0, 0, 255) & ~0x40); }
void sre_q(Context &c) { c.reply = std::to_string(c.session.sre); }
void stb_q(Context &c) { c.reply = std::to_string(c.session.stb()); }
// Every command completes before the next starts, but a list runs on: *WAI waits for its end.
void wai(Context &c) {
    if (c.instrument.sequencer().running() && c.session.may_wait()) throw WaitForOperations{};
}

void err_q(Context &c) { c.reply = c.session.pop_error(); }
void err_count_q(Context &c) { c.reply = std::to_string(c.session.error_count()); }
void version_q(Context &c) { c.reply = "1999.0"; }
void slot(Context &c) { c.session.set_slot(uint8_t(integer_param(c, 0, 0, 255))); }
void slot_q(Context &c) { c.reply = std::to_string(c.session.slot()); }

// Rows starting with '*' are matched by exact comparison in find(), not through Pattern.
const CommandRow kCore[] = {
    // pattern, set, query, set parameters, query parameters
    {"*CLS", cls, nullptr, 0, 0},
    {"*ESE", ese, ese_q, 1, 0},
    {"*ESR", nullptr, esr_q, 0, 0},
    {"*OPC", opc, opc_q, 0, 0},
    {"*SRE", sre, sre_q, 1, 0},
    {"*STB", nullptr, stb_q, 0, 0},
    {"*WAI", wai, nullptr, 0, 0},
    {"SYSTem:ERRor[:NEXT]", nullptr, err_q, 0, 0},
    {"SYSTem:ERRor:COUNt", nullptr, err_count_q, 0, 0},
    {"SYSTem:VERSion", nullptr, version_q, 0, 0},
    {"SYSTem:SLOT", slot, slot_q, 1, 0},
};

// Example: a row with Params(1) and no parameter sent gives -109 "one parameter expected"; two
// sent gives -108 "at most 1 expected". A row's missing callback, when set, replaces only the -109
// wording.
void check_count(const Params &params, const Command &cmd) {
    size_t n = cmd.params.size();
    if (n < params.min) {
        if (params.missing) throw ScpiError{-109, params.missing(cmd)};
        throw ScpiError{
            -109, params.min == 1 ? "one parameter expected" : std::to_string(params.min) + " parameters expected"};
    }
    if (n > params.max)
        throw ScpiError{
            -108, params.max == 0 ? "no parameter expected" : "at most " + std::to_string(params.max) + " expected"};
}

// The tables with their patterns parsed once.
struct Entry {
    Pattern pattern;
    const CommandRow *row;
    bool common;
};
// Built on the first call and kept for the program's life; Entry::row points into the static
// tables. Table order decides which row wins when two patterns match, because find() returns the
// first match.
const std::vector<Entry> &entries() {
    static const std::vector<Entry> all = [] {
        std::vector<Entry> v;
        for (auto table : {core_commands(), board_commands(), protection_commands(), label_commands(),
                           slew_commands(), setup_commands(), supply_commands(), list_commands()})
            for (const CommandRow &s : table) v.push_back({Pattern(s.pattern), &s, s.pattern[0] == '*'});
        return v;
    }();
    return all;
}

// A common command compares nodes[0], which keeps its '*', with the row's whole pattern text. All
// other rows go through Pattern::matches, and rows of the other kind are skipped.
const CommandRow *find(const std::vector<std::string> &nodes, bool common) {
    for (const Entry &e : entries()) {
        if (e.common != common) continue;
        if (common ? std::string_view(e.row->pattern) == std::string_view(nodes[0]) : e.pattern.matches(nodes))
            return e.row;
    }
    return nullptr;
}

// Example: -113 sets kCme, -222 kExe, -410 kQye, while -350 and the trip code 100 fall through to
// kDde.
uint8_t esr_bit(int code) {
    if (code <= -100 && code > -200) return kCme;
    if (code <= -200 && code > -300) return kExe;
    if (code <= -400 && code > -500) return kQye;
    return kDde;  // -300s and the board's positive codes
}

// The instrument's refusals as SCPI errors: a switch-on refused while tripped is device-specific, the rest
// protect the board's settings.
ScpiError scpi_error(const server::Refused &e) {
    return {e.why() == server::Refused::Why::Tripped ? kRefusedCode : -203, e.what()};
}

}  // namespace

std::span<const CommandRow> core_commands() { return kCore; }

// Gives the bit of the one latched cause, or 0 when nothing has tripped.
uint16_t questionable_condition(const server::Protection &protection) {
    switch (protection.cause()) {
    case server::TripCause::Watchdog: return kQuesWatchdog;
    case server::TripCause::Temperature: return kQuesTemperature;
    case server::TripCause::None: break;
    }
    return 0;
}

// Both listeners capture this, which is why a Session cannot be copied. The subscriptions are
// members, so they end with the session.
Session::Session(server::Instrument &instrument, server::Client client)
    : instrument_(instrument), identity_(std::move(client)), slot_(instrument.default_slot()) {
    const server::Protection &protection = instrument_.protection();
    // A trip latched before this session opened shows in its register (but puts nothing in its queue).
    ques_event = questionable_condition(protection);
    protection_listener_ = instrument_.protection_events().subscribe([this](server::Protection::Event event) {
        if (event != server::Protection::Event::Tripped) return;
        const server::Protection &p = instrument_.protection();
        push_error(kTripCode, p.trip_text());
        ques_event |= questionable_condition(p);
    });
    // OR-ing keeps each condition bit that has been raised until :EVENt? clears it.
    operation_listener_ = instrument_.sequencer().on_change([this] { oper_event |= instrument_.sequencer().condition(); });
}

Session::~Session() = default;

// may_wait_ stays false for the whole call and Restore sets it back to true on any exit,
// exceptions included. Each take() consumes bytes up to a line end, and step() then runs that
// line's commands one by one.
void Session::feed(std::string_view bytes, std::string &out) {
    may_wait_ = false;
    struct Restore {
        bool &flag;
        ~Restore() { flag = true; }
    } restore{may_wait_};
    while (!bytes.empty()) {
        bytes.remove_prefix(take(bytes));
        while (line_waiting_) step(out);
    }
}

// Example: "A;B\r\nC" appends "A;B\r", finds the LF at index 4, strips the CR, starts the line and
// returns 5, leaving "C" for the next call. Once discarding, -223 is pushed only once, and later
// chunks are dropped until an LF resets the flag.
size_t Session::take(std::string_view bytes) {
    if (line_waiting_) return 0;
    size_t lf = bytes.find('\n');
    std::string_view part = bytes.substr(0, lf);
    if (discarding_) {
        // The rest of an over-long line, up to its end.
    } else if (line_.size() + part.size() > kMaxLine) {
        discarding_ = true;
        line_.clear();
        // Releases the buffer that nearly reached kMaxLine.
        line_.shrink_to_fit();
        push_error(-223, "line longer than 64 KiB, discarded");
    } else {
        line_.append(part);
    }
    if (lf == std::string_view::npos) return bytes.size();
    if (!discarding_) {
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        start_line(std::move(line_));
    }
    // Leaves line_ empty after it was moved from, ready for the next line.
    line_.clear();
    discarding_ = false;
    return lf + 1;
}

// commands_ are views into running_, so running_ must stay unchanged until the line is done.
// Clearing base_ makes each line start its tree path from the root.
void Session::start_line(std::string line) {
    // Every line is a command for the watchdog (whose count is the instrument's rule).
    instrument_.heard(identity_);
    running_ = std::move(line);
    base_.clear();
    commands_ = split_commands(running_);
    next_ = 0;
    replies_.clear();
    line_waiting_ = true;
}

// Example: replies "1" and "0" leave as "1;0\n". After an error the remaining commands are
// skipped, but replies already gathered still go out. An empty command (parse gives nullopt)
// simply moves on.
void Session::step(std::string &out) {
    if (!line_waiting_ || waiting_) return;  // a waiting command runs again once when_ready() has cleared it
    bool go_on = true;
    if (next_ < commands_.size()) {
        std::optional<Command> command;
        try {
            command = parse_command(commands_[next_++]);
        } catch (const ScpiError &e) {
            push_error(e.code, e.detail);
            go_on = false;
        }
        if (command) go_on = execute(*command, replies_);
        if (waiting_) {
            // The same command text is parsed and executed again on a later step.
            --next_;  // runs again when the operations have completed
            return;
        }
    }
    if (go_on && next_ < commands_.size()) return;
    // The line is done (or an error skips its rest): its replies go out as one.
    line_waiting_ = false;
    commands_.clear();
    if (replies_.empty()) return;
    for (size_t i = 0; i < replies_.size(); ++i) {
        if (i) out += ';';
        out += replies_[i];
    }
    out += '\n';
    replies_.clear();
}

// Tree rule example: after "OUTP:PROT:WDOG 1", base_ is {OUTP, PROT}, so "TEMP 50" first tries
// {OUTP, PROT, TEMP}. Only if that fails does it try {TEMP} from the root.
bool Session::execute(const Command &cmd, std::vector<std::string> &replies) {
    const CommandRow *row = nullptr;
    std::vector<std::string> path = cmd.nodes;
    if (cmd.common) {
        row = find(path, true);
    } else {
        // Relative to the previous command's path first (the tree rule),
        // then from the root.
        if (!cmd.absolute && !base_.empty()) {
            std::vector<std::string> joined = base_;
            joined.insert(joined.end(), path.begin(), path.end());
            if ((row = find(joined, false))) path = std::move(joined);
        }
        if (!row) row = find(path, false);
    }
    auto fn = row ? (cmd.query ? row->query : row->set) : nullptr;
    if (!fn) {
        std::string header;
        for (const std::string &n : cmd.nodes) header += (header.empty() ? "" : ":") + n;
        push_error(-113, header + (cmd.query ? "?" : ""));
        return false;
    }
    // Updated before the handler runs, from the resolved path. Common commands leave base_ alone,
    // so "*CLS" between two commands keeps the tree position.
    if (!cmd.common) base_.assign(path.begin(), path.end() - 1);
    std::string reply;
    Context ctx{*this, instrument_, identity_, cmd, reply};
    try {
        // Inside the outer try, so a wrong count is queued like a handler's error and the handler
        // never runs.
        check_count(cmd.query ? row->query_params : row->set_params, cmd);
        try {
            fn(ctx);
        } catch (const WaitForOperations &) {
            // No reply is pushed. step() sees waiting_ and backs up to this command.
            waiting_ = true;
            return true;
        } catch (const server::Refused &e) {
            if (e.why() == server::Refused::Why::Locked) ++lock_refusals_;
            throw scpi_error(e);
        }
    } catch (const ScpiError &e) {
        push_error(e.code, e.detail);
        return false;
    }
    if (cmd.query) replies.push_back(std::move(reply));
    return true;
}

// The ESR bit is set even when the queue is full. At 32 entries the newest slot is overwritten
// with -350 and the new error is lost, so the queue never grows past kErrorQueueSize. For a code
// with no standard text, the detail alone becomes the text.
void Session::push_error(int code, std::string_view detail) {
    set_esr_bits(esr_bit(code));
    std::string text(standard_text(code));
    if (!detail.empty()) text += text.empty() ? std::string(detail) : ";" + std::string(detail);
    if (!client_.empty()) server::log_client_error(client_, "error " + std::to_string(code) + ",\"" + text + "\"");
    if (errors_.size() >= kErrorQueueSize) {
        errors_.back() = {-350, "Queue overflow"};
        return;
    }
    errors_.push_back({code, std::move(text)});
}

std::string Session::pop_error() {
    if (errors_.empty()) return "0,\"No error\"";
    Entry e = std::move(errors_.front());
    errors_.pop_front();
    // quote() doubles any quotes inside the text.
    return std::to_string(e.code) + "," + quote(e.text);
}

// Leaves the enable registers, sre, ese and any partial input untouched.
void Session::clear_status() {
    errors_.clear();
    esr_ = 0;
    ques_event = 0;
    oper_event = 0;
}

void Session::clear_input() {
    line_.clear();
    discarding_ = false;
}

uint8_t Session::take_esr() {
    uint8_t v = esr_;
    esr_ = 0;
    return v;
}

// Example: one queued error with sre = 4 gives 0x04, and the enabled match adds 0x40, so *STB?
// answers 68.
uint8_t Session::stb() const {
    uint8_t v = 0;
    if (!errors_.empty()) v |= 0x04;          // error/event queue not empty
    if (ques_event & ques_enable) v |= 0x08;  // QUEStionable summary
    if (esr_ & ese) v |= 0x20;                // event status summary
    if (oper_event & oper_enable) v |= 0x80;  // OPERation summary
    if (v & sre & ~0x40) v |= 0x40;           // master summary
    return v;
}

}  // namespace tavlo::scpi
