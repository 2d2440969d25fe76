// GET /api/journal: a page of the server's journal as JSON, filtered as the query string says.
#include "journal_query.h"
#include "web_server_impl.h"

#include "tavlo_common/error.h"
#include "tavlo_common/json.h"
#include "tavlo_journal/journal_text.h"

#include <chrono>

namespace tavlo::web {

Response WebServer::Impl::api_journal(const Request &req) {
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    journal::Filter filter;
    try {
        filter = decode_journal_query(req.target(), now);
    } catch (const common::Error &e) {
        return reply(req, http::status::bad_request, "application/json", error_body(e.what()));
    }
    if (!instrument.journal())
        return reply(req, http::status::not_found, "application/json",
                     error_body("no journal: the server runs without --state-dir"));
    try {
        journal::Page page = instrument.journal_page(filter);
        nlohmann::ordered_json doc = journal::page_json(page);
        // The next page's cursor: after=ID in time order, before=ID newest first.
        doc["next"] = page.more && !page.entries.empty() ? nlohmann::ordered_json(page.entries.back().id)
                                                         : nlohmann::ordered_json(nullptr);
        return reply(req, http::status::ok, "application/json", common::json_text(doc));
    } catch (const common::Error &e) {
        return reply(req, http::status::internal_server_error, "application/json", error_body(e.what()));
    }
}

}  // namespace tavlo::web
