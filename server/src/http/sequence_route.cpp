// GET /api/sequence: the running sequence's progress; POST /api/sequence/abort: its end, as SCPI ABORt ends it.
#include "sequence_json.h"
#include "web_server_impl.h"

#include "tavlo_common/error.h"
#include "tavlo_common/json.h"

namespace tavlo::web {

Response refused_answer(const Request &req, const server::Refused &e);

Response WebServer::Impl::api_sequence(const Request &req) {
    return reply(req, http::status::ok, "application/json", common::json_text(sequence_json(instrument.sequencer())));
}

Response WebServer::Impl::api_sequence_abort(const Request &req, const server::Client &client) {
    // Putting back what the sequence touched is allowed as ABORt is: under anyone's lock, never read-only
    // (write_refusal asks the instrument, as the SCPI side does).
    if (auto refused = write_refusal(req, client)) return std::move(*refused);
    instrument.heard(client);
    server::Sequencer &sequencer = instrument.sequencer();
    bool was_running = sequencer.running();
    try {
        sequencer.abort();
    } catch (const server::Refused &e) {
        return refused_answer(req, e);
    } catch (const common::Error &e) {
        // Ended all the same; what failed is putting the settings back.
        return reply(req, http::status::bad_gateway, "application/json",
                     common::json_text(common::error_document(e)));
    }
    if (was_running) {
        log("sequence aborted, asked by " + client.address);
        monitor.mark_stale();
        monitor.poll_soon();
    }
    return reply(req, http::status::ok, "application/json",
                 common::json_text(nlohmann::ordered_json{{"aborted", was_running},
                                                          {"sequence", sequence_json(sequencer)}}));
}

}  // namespace tavlo::web
