// The simulated SLX bus: 256 slots with TAVLO cards in some, private to this
// process or shared between processes, and the fault injection of the
// KORVAN_PORT settings.
#include <cstdio>

#include "korvan.h"
#include "port.h"
#include "settings_text.h"
#include "sim/card.h"
#include "sim/shared_bus.h"
#include "sim/sim_settings.h"

namespace korvan {
namespace {

using settings::slot_text;
using sim::Card;
using sim::SimSettings;

// fail=Open@N counts the KORVAN_Open calls made in a row with the same
// settings: every open builds a fresh port, so the port cannot count them.
uint32_t count_open(const std::string &settings) {
    static std::string last;
    static uint32_t in_a_row = 0;
    if (settings == last && in_a_row != 0) return ++in_a_row;
    last = settings;
    return in_a_row = 1;
}

class SimPort final : public Port {
public:
    SimPort(SimSettings s, uint32_t open_number, std::unique_ptr<sim::Backplane> bus)
        : s_(std::move(s)), card_(s_.card), bus_(std::move(bus)), open_number_(open_number) {}

    Outcome open() override {
        slot_ = s_.first_slot();
        return ok();
    }
    Outcome select_slot(uint8_t slot) override {
        slot_ = slot;
        return ok();
    }
    uint8_t slot() const override { return slot_; }

    Outcome probe(uint8_t &found) override {
        found = card_answers() ? 1 : 0;
        return ok();
    }

    Outcome transfer(const uint8_t *wr, size_t wn, uint8_t *rd, size_t rn) override {
        if (!card_answers()) return no_ack(empty_slot_cause());
        bool acknowledged = false;
        Outcome o = bus_->exchange(
            slot_, card_,
            [&](Card &card) {
                if (wn && !card.write(wr, wn)) return false;
                if (rn) card.read(rd, rn);
                return true;
            },
            acknowledged);
        if (o.status != KORVAN_OK) return o;
        if (!acknowledged) {
            char buf[96];
            std::snprintf(buf, sizeof buf,
                          "simulated SLX bus: card in slot %02Xh refused a %zu-byte write of command 0x%02X", slot_, wn,
                          wr[0]);
            return no_ack(buf);
        }
        return ok();
    }

    Outcome flush() override { return ok(); }
    Outcome check_claim() override { return bus_->check_claim(); }
    Outcome claim() override { return bus_->claim(); }

    Outcome inject(Op op, int command) override {
        uint32_t call = op == Op::Open ? open_number_ : ++op_calls_[static_cast<int>(op)];
        uint32_t nth_transfer = command >= 0 && command < 256 ? ++transfers_[command] : 0;
        for (const sim::FaultRule &r : s_.faults) {
            bool hit = r.by_command ? command == r.command && (r.nth == 0 || r.nth == nth_transfer)
                                    : r.op == op && (r.nth == 0 || r.nth == call);
            if (hit) return injected(op, r);
        }
        return ok();
    }

    std::string name() const override { return "simulated SLX bus"; }
    std::string trace_name() const override { return bus_->label(); }

private:
    // Counts one bus exchange and says whether a card answers it: one must
    // be in the selected slot and not pulled.
    bool card_answers() {
        ++exchanges_;
        return bus_->has_card(slot_) && cards_in();
    }
    // pull= models this process's contact with the cards: on a private bus
    // putting them back is a power-up; on a shared bus the other processes
    // kept them running, so they come back as they are.
    bool cards_in() {
        if (!s_.pulled || exchanges_ <= s_.pull_after) return true;
        if (!s_.put_back || exchanges_ <= s_.pull_after + s_.back_after) return false;
        if (!restarted_ && !bus_->shared()) bus_->restart_all(card_);
        restarted_ = true;
        return true;
    }
    bool gone() const {
        return s_.pulled && exchanges_ > s_.pull_after && (!s_.put_back || exchanges_ <= s_.pull_after + s_.back_after);
    }

    std::string empty_slot_cause() const {
        std::string why = "simulated SLX bus: slot " + slot_text(slot_) + " is empty";
        if (bus_->has_card(slot_) && gone()) why += " (card pulled)";
        return why;
    }
    static Outcome no_ack(std::string cause) { return fail(KORVAN_E_NO_ACK, "no acknowledge", std::move(cause)); }

    static Outcome injected(Op op, const sim::FaultRule &r) {
        std::string cause = "simulated fault (" + r.text + ")";
        switch (op) {
        case Op::Send:
        case Op::Receive:
        case Op::ReceiveString: return fail(KORVAN_E_NO_ACK, "no acknowledge", std::move(cause));
        // A probe that fails (rather than finding nothing) is a bus that hangs.
        case Op::Check: return fail(KORVAN_E_BUS, "bus timeout", std::move(cause));
        default: return fail(KORVAN_E_IO, "I/O failure", std::move(cause));
        }
    }

    SimSettings s_;
    Card card_;  // the cards' settings; each exchange loads the selected card's state into it
    std::unique_ptr<sim::Backplane> bus_;
    uint32_t open_number_;
    uint8_t slot_ = 0;
    uint32_t op_calls_[8] = {};
    uint32_t transfers_[256] = {};
    uint64_t exchanges_ = 0;
    bool restarted_ = false;
};

}  // namespace

std::unique_ptr<Port> make_sim_port(const std::string &settings, Outcome &why) {
    SimSettings s;
    if (!sim::parse_settings(settings, s, why)) return nullptr;
    std::unique_ptr<sim::Backplane> bus =
        s.shared ? sim::Backplane::open_shared(s, why) : sim::Backplane::make_private(s);
    if (!bus) return nullptr;
    return std::make_unique<SimPort>(std::move(s), count_open(settings), std::move(bus));
}

uint16_t sim_version(const std::string &settings) {
    sim::SimSettings s;
    Outcome ignored;
    return sim::parse_settings(settings, s, ignored) ? s.version : 0x0100;
}

}  // namespace korvan
