// The local socket's requests translated to the instrument core: each board operation of a program that reaches
// the board through this server runs here with that program as the client, so read-only, the device lock, a
// latched trip and the watchdog apply to it as to any client. A refusal of the core goes back as a failure that
// names it; the board's own errors go back as they were thrown.
#pragma once

#include "instrument/client.h"
#include "instrument/instrument.h"

#include "tavlo_common/local_protocol.h"

#include <string>
#include <string_view>

namespace tavlo::local {

class Requests {
public:
    explicit Requests(server::Instrument &instrument) : instrument_(instrument) {}

    // The reply to one request from client. Throws common::local::ProtocolError for bytes that are no request
    // (the connection cannot go on).
    std::string answer(const server::Client &client, std::string_view message);

private:
    std::string change(const server::Client &client, const common::local::Request &request);
    std::string journal_page(const common::local::Request &request);

    // Entries in one reply at most (fewer when their texts are long): a page must fit one message.
    static constexpr size_t kJournalPage = 100;

    // SequenceRun, SequenceTrigger, SequenceAbort, SequenceStatus: the instrument's sequencer (sequence_requests.cpp).
    std::string sequence(const server::Client &client, const common::local::Request &request);

    server::Instrument &instrument_;
};

}  // namespace tavlo::local
