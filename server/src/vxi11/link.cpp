// A VXI-11 link's messages, status byte and service request.
#include "link.h"

#include "net/reply_backlog.h"

#include <algorithm>

namespace tavlo::vxi11 {

Link::Link(server::Instrument &instrument, long id, std::string peer)
    : id_(id),
      peer_(std::move(peer)),
      client_{server::FrontEnd::Vxi11, peer_, uint64_t(id)},
      session_(instrument, client_),
      turns_(instrument.turns()) {}

void Link::write(std::string_view data, bool end, WriteDone done) {
    input_.assign(data);
    taken_ = 0;
    end_ = end;
    done_ = std::move(done);
    refusals_at_write_ = session_.lock_refusals();
    proceed();
}

void Link::proceed() {
    std::string_view input = input_;
    while (!session_.line_waiting() && taken_ < input.size()) taken_ += session_.take(input.substr(taken_));
    if (!session_.line_waiting() && end_) {
        // END ends the message as a line end would (IEEE 488.2: NL, END or both).
        end_ = false;
        if (session_.partial_line()) session_.take("\n");
    }
    if (!session_.line_waiting()) return finish("");
    // A command waits for a running list's end (*OPC?, *WAI): its write is answered after it.
    if (session_.waiting()) return session_.when_ready([this] { proceed(); });
    turns_.push([this] {
        try {
            session_.step(output_);
        } catch (const std::exception &e) {
            return finish(e.what());
        }
        proceed();
    });
}

void Link::finish(const std::string &failure) {
    refused_for_lock_ = session_.lock_refusals() != refusals_at_write_;
    input_.clear();
    input_.shrink_to_fit();
    if (output_.size() > net::kReplyBacklog) {
        // A client that never reads must not grow the server without bound.
        output_.clear();
        output_.shrink_to_fit();
        session_.push_error(-410, "more than 1 MiB of unread replies, discarded");
    }
    // Last: done may destroy this link (its reply lets the connection's next call run, destroy_link among them).
    WriteDone done = std::move(done_);
    done_ = nullptr;
    if (done) done(failure);
}

Link::ReadResult Link::read(size_t request_size, std::optional<char> term) {
    ReadResult r;
    size_t message_end = output_.find('\n');
    message_end = message_end == std::string::npos ? output_.size() : message_end + 1;
    size_t term_end = std::string::npos;
    if (term) {
        size_t at = output_.find(*term);
        if (at != std::string::npos) term_end = at + 1;
    }
    size_t take = std::min({request_size, message_end, term_end});
    if (take == message_end) r.reason |= kReasonEnd;
    if (take == term_end) r.reason |= kReasonTermChar;
    if (take == request_size) r.reason |= kReasonRequestCount;
    r.data = output_.substr(0, take);
    output_.erase(0, take);
    return r;
}

uint8_t Link::status_byte() const {
    uint8_t v = session_.stb() & ~0x40;
    if (!output_.empty()) v |= kMav;
    if (v & session_.sre) v |= 0x40;
    return v;
}

void Link::clear() {
    session_.clear_input();
    session_.clear_status();
    output_.clear();
    output_.shrink_to_fit();
}

bool Link::srq_rose() {
    bool now = status_byte() & 0x40;
    bool rose = now && !mss_;
    mss_ = now;
    return rose;
}

}  // namespace tavlo::vxi11
