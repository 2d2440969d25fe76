// What each path answers: the page and its files, /api/board, /api/set, the protection's settings and its
// clear, the sequence and its abort, /metrics, /lxi/identification.
#include "history_document.h"
#include "lxi_identification.h"
#include "log/log.h"
#include "security.h"
#include "web_server_impl.h"
#include "set_request.h"
#include "web_assets.h"

#include "tavlo_common/json.h"
#include "tavlo_common/port.h"

#include <utility>

namespace tavlo::web {

using nlohmann::ordered_json;

// Every line this file logs carries the "http: " prefix, so the server's log tells web actions
// apart from its other lines.
void log(const std::string &text) { server::log_line("http: " + text); }

// The shape of every plain refusal this file sends: {"error": {"message": ...}}, written through
// common::json_text like the board's own documents.
std::string error_body(std::string_view message) {
    return common::json_text(ordered_json{{"error", {{"message", message}}}});
}

// Every answer built here starts out marked no-store and nosniff; callers may still change headers
// afterwards, as the built-in files' no-cache replaces the no-store.
Response reply(unsigned version, bool keep_alive, http::status status, std::string_view type, std::string body) {
    Response res{status, version};
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(body);
    res.keep_alive(keep_alive);
    return res;
}

// The Host header is judged against the address the connection reached (local) and the names in
// options.hosts; host_allowed holds the rules.
bool WebServer::Impl::host_ok(const Request &req, const boost::asio::ip::address &local) const {
    return host_allowed(req[http::field::host], local, options.hosts);
}

// Routes one request: the Host check, then the POST-only write paths, then the GET/HEAD paths and
// the built-in files. Each write path returns its handler's answer at once, so only read paths
// reach the HEAD handling at the end.
Response WebServer::Impl::respond(const Request &req, const boost::asio::ip::address &local,
                                  const std::string &peer) {
    auto json_error = [&](http::status status, std::string_view message) {
        return reply(req, status, "application/json", error_body(message));
    };

    // Before anything else, the page (and its token) included.
    if (!host_ok(req, local))
        return json_error(http::status::forbidden,
                          "refused: the Host header names neither an address of this server nor a name given with "
                          "--http-host");
    // The query is cut off before matching, so "/api/history?from=x" routes as "/api/history";
    // api_history reads the query again from req.target().
    std::string_view target = req.target();
    target = target.substr(0, target.find('?'));
    bool read = req.method() == http::verb::get || req.method() == http::verb::head;
    // A 405 keeps the JSON error body and adds an Allow header naming the methods the path takes.
    auto not_allowed = [&](std::string_view allow) {
        Response res = json_error(http::status::method_not_allowed, "method not allowed here");
        res.set(http::field::allow, allow);
        return res;
    };

    Response res;
    // Write paths are matched exactly and come before the GET/HEAD gate, so any other method on
    // them gets 405 with Allow: POST.
    if (target == "/api/set") {
        if (req.method() != http::verb::post) return not_allowed("POST");
        return api_set(req, {server::FrontEnd::Http, peer});
    }
    if (target == "/api/off") {
        if (req.method() != http::verb::post) return not_allowed("POST");
        return api_off(req, {server::FrontEnd::Http, peer});
    }
    if (target == "/api/protection/clear") {
        if (req.method() != http::verb::post) return not_allowed("POST");
        return api_clear(req, {server::FrontEnd::Http, peer});
    }
    if (target == "/api/sequence/abort") {
        if (req.method() != http::verb::post) return not_allowed("POST");
        return api_sequence_abort(req, {server::FrontEnd::Http, peer});
    }
    using Setting = ProtectionRequest::Setting;
    // Exact matches, so "/api/protection/watchdog/delay" never falls into the
    // "/api/protection/watchdog" entry; the Setting paired with the path tells api_protection
    // which single member the body must hold.
    for (auto [path, setting] : {std::pair{"/api/protection/watchdog", Setting::Watchdog},
                                 std::pair{"/api/protection/watchdog/delay", Setting::WatchdogDelay},
                                 std::pair{"/api/protection/temperature", Setting::TemperatureLimit}}) {
        if (target != path) continue;
        if (req.method() != http::verb::post) return not_allowed("POST");
        return api_protection(req, {server::FrontEnd::Http, peer}, setting);
    }
    // Past this point every path is read-only: a POST to "/metrics", for example, gets 405 with
    // Allow: GET, HEAD.
    if (!read) return not_allowed("GET, HEAD");
    if (target == "/" || target == "/index.html") {
        res = page(req);
    } else if (target == "/api/board") {
        res = api_board(req);
    } else if (target == "/api/history") {
        res = api_history(req);
    } else if (target == "/api/sequence") {
        res = api_sequence(req);
    } else if (target == "/api/journal") {
        res = api_journal(req);
    } else if (target == "/metrics") {
        res = metrics(req);
    } else if (target == "/lxi/identification") {
        res = identification(req);
    } else {
        // The built-in files are searched in table order; "/index.html" is skipped there, so the
        // page is only ever served through page() with its extra headers.
        bool found = false;
        for (size_t i = 0; i < kWebAssetCount && !found; ++i) {
            const WebAsset &a = kWebAssets[i];
            if (a.path != target || a.path == "/index.html") continue;
            res = reply(req, http::status::ok, a.content_type, std::string(a.body));
            // Replaces the no-store set by reply, so a browser may keep the file but must
            // revalidate it before reuse.
            res.set(http::field::cache_control, "no-cache");
            found = true;
        }
        // Any other path is a 404 that names the path asked for, without its query.
        if (!found) res = json_error(http::status::not_found, "no such page: " + std::string(target));
    }
    // A HEAD answer is built exactly as the GET one, then its body is dropped while Content-Length
    // keeps the GET body's size, e.g. 5120 for a 5120-byte file.
    if (req.method() == http::verb::head) {
        size_t length = res.body().size();
        res.body().clear();
        res.content_length(length);
    }
    return res;
}

// The page's HTML with a Content-Security-Policy that limits sources to this server, allows inline
// styles and data: images, and forbids framing; the page also sends no Referer.
Response WebServer::Impl::page(const Request &req) const {
    Response res = reply(req, http::status::ok, "text/html; charset=utf-8", page_html);
    res.set("Content-Security-Policy",
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'");
    res.set("Referrer-Policy", "no-referrer");
    return res;
}

Response WebServer::Impl::api_board(const Request &req) {
    // The monitor's latest reading when it is fresh: however often the document is asked for (any web page can
    // make a browser ask), the board is read at most once a second for it, and after each write.
    const server::BoardState &state = monitor.refresh(std::chrono::seconds(1));
    // While the board answers, the document holds its readings, the protection's state and the
    // channel names; otherwise the monitor's stored error becomes a 502, which relies on
    // state.error being set whenever up is false.
    if (state.up)
        return reply(
            req, http::status::ok, "application/json",
            common::json_text(board_document(monitor.slot(), state, instrument.protection(), &instrument.names())));
    return reply(req, http::status::bad_gateway, "application/json",
                 common::json_text(common::error_document(*state.error)));
}

Response WebServer::Impl::metrics(const Request &req) {
    // However many scrapers: the board is read at most once a second for them.
    const server::BoardState &state = monitor.refresh(std::chrono::seconds(1));
    // A copy of the server's counters, with the viewer count taken at scrape time from the live
    // viewer set.
    ViewerCounts now = counts;
    now.viewers = viewers.size();
    return reply(req, http::status::ok, "text/plain; version=0.0.4; charset=utf-8",
                 metrics_text(monitor.slot(), state, instrument.board(), &instrument.protection(), now));
}

// The LXI identification XML is built from the board's identity, the Host the client used and the
// SCPI port.
Response WebServer::Impl::identification(const Request &req) {
    const server::BoardState &state = monitor.refresh(std::chrono::seconds(1));
    // Without an answering board or a known identity the client gets what /api/board answers, e.g.
    // its 502.
    if (!state.up || !state.identity) return api_board(req);  // the board's failure, as /api/board reports it
    return reply(req, http::status::ok, "text/xml; charset=utf-8",
                 lxi_identification(*state.identity, req[http::field::host], options.scpi_port));
}

Response refused_answer(const Request &req, const server::Refused &e);

Response WebServer::Impl::api_history(const Request &req) {
    std::string_view target = req.target();
    // The text after '?' is decoded, or an empty query when there is none; a bad query is a 400
    // before the board is touched.
    size_t mark = target.find('?');
    // The current time in seconds since the epoch, handed to the query decoder.
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    HistoryQuery q;
    try {
        q = decode_history_query(mark == std::string_view::npos ? "" : target.substr(mark + 1), now);
    } catch (const BadHistoryQuery &e) {
        return reply(req, http::status::bad_request, "application/json", error_body(e.what()));
    }
    // The columns are the board's channels: known once it answered.
    const server::BoardState &state = monitor.refresh(std::chrono::seconds(1));
    // Without capabilities the columns are unknown, so the client gets /api/board's answer
    // instead.
    if (!state.capabilities) return api_board(req);
    std::vector<server::HistoryPoint> points = monitor.history().range(q.from, q.to);
    if (!q.csv)
        return reply(req, http::status::ok, "application/json",
                     common::json_text(history_json(*state.capabilities, points)));
    // The CSV opens with a record header: the history's policy text, the slot, the identity, the
    // opened port, and the from/to times in UTC with the point count.
    common::RecordHeader header;
    header.title = "tavlo-scpid history: " + server::History::policy_text();
    header.slot = monitor.slot();
    header.identity = state.identity;
    header.port = common::opened_port().text();
    // Seconds since the epoch as a double become a system_clock time point, truncated to the
    // clock's tick by duration_cast.
    auto utc = [](double t) {
        return common::utc_text(std::chrono::system_clock::time_point(std::chrono::duration_cast<
                                    std::chrono::system_clock::duration>(std::chrono::duration<double>(t))));
    };
    header.facts = {{"from", utc(q.from)}, {"to", utc(q.to)}, {"points", std::to_string(points.size())}};
    // The header's settings are the first point's outputs, and only when that point carries them.
    if (!points.empty() && points.front().outputs) header.settings = *points.front().outputs;
    Response res = reply(req, http::status::ok, "text/csv; charset=utf-8",
                         history_csv(header, *state.capabilities, points));
    // Content-Disposition attachment with a filename makes a browser save the CSV as
    // tavlo-history.csv rather than show it.
    res.set(http::field::content_disposition, "attachment; filename=\"tavlo-history.csv\"");
    return res;
}

// Switches every output off, then answers with a fresh reading of every channel of every kind, so
// the page shows what the board reports after the switch.
Response WebServer::Impl::api_off(const Request &req, const server::Client &client) {
    if (auto refused = write_refusal(req, client)) return std::move(*refused);
    instrument.heard(client);
    uint8_t slot = monitor.slot();
    try {
        instrument.off(client, slot);
        log("every output off, asked by " + client.address);
        // Marking the monitor stale and asking for a poll soon lets every viewer see the outputs
        // off without waiting for the next regular reading.
        monitor.mark_stale();
        monitor.poll_soon();
        std::vector<common::Kind> kinds(std::begin(common::kKinds), std::end(common::kKinds));
        // The capabilities and each kind's channels are read inside one instrument.read call named
        // "read_channels"; the readings of all kinds are joined in kKinds order.
        std::vector<common::ChannelReading> back = instrument.read("read_channels", [&] {
            common::Capabilities caps = common::read_capabilities(slot);
            std::vector<common::ChannelReading> all;
            for (common::Kind kind : kinds) {
                auto r = common::read_channels(slot, kind, common::all_channels(kind, caps));
                all.insert(all.end(), r.begin(), r.end());
            }
            return all;
        });
        return reply(req, http::status::ok, "application/json",
                     common::json_text(common::get_document(slot, kinds, back)));
    } catch (const server::Refused &e) {
        return refused_answer(req, e);
    } catch (const common::Error &e) {
        return reply(req, http::status::bad_gateway, "application/json", common::json_text(common::error_document(e)));
    }
}

// The instrument's refusals as HTTP answers.
Response refused_answer(const Request &req, const server::Refused &e) {
    // ReadOnly is a 403 with a fixed text; any other refusal is a 409 carrying the refusal's own
    // message.
    if (e.why() == server::Refused::Why::ReadOnly)
        return reply(req, http::status::forbidden, "application/json", error_body("tavlo-scpid runs with --read-only"));
    return reply(req, http::status::conflict, "application/json", error_body(e.what()));
}

// Returns the answer refusing a write, or nullopt when the write may go on; each write handler
// calls it first and returns its answer unchanged. The checks run in a fixed order, so a read-only
// server says so even when --http-write is absent.
std::optional<Response> WebServer::Impl::write_refusal(const Request &req, const server::Client &client) {
    auto refuse = [&](http::status status, std::string_view message) {
        return reply(req, status, "application/json", error_body(message));
    };

    // Refusals first, before anything is read from the request or the board. Whether the board may change at
    // all is the instrument's to say (the lock and a trip depend on what the request asks, decided later).
    try {
        // The instrument is asked about a SwitchOff change whatever the write is; a Refused it
        // throws is answered through refused_answer.
        instrument.check_change(client, server::Instrument::Change::SwitchOff);
    } catch (const server::Refused &e) {
        return refused_answer(req, e);
    }
    if (!options.write)
        return refuse(http::status::forbidden, "changes from the web are off: tavlo-scpid runs without --http-write");
    // Origin is checked only when the request carries it; one without it goes on to the token
    // check.
    auto origin = req.find(http::field::origin);
    if (origin != req.end() && !origin_allowed(origin->value(), req[http::field::host]))
        return refuse(http::status::forbidden,
                      "refused: the request comes from another site (Origin " + std::string(origin->value()) + ")");
    // A missing header and a wrong token get different texts; the comparison goes through
    // same_secret.
    auto sent_token = req.find("X-Tavlo-Token");
    if (sent_token == req.end()) return refuse(http::status::forbidden, "refused: no X-Tavlo-Token header");
    if (!same_secret(sent_token->value(), token))
        return refuse(http::status::forbidden, "refused: wrong X-Tavlo-Token (reload the page)");
    // Only the media type before any ';' counts, so "application/json; charset=utf-8" passes while
    // "text/plain" gets 415; the comparison is exact, case included.
    std::string_view type = req[http::field::content_type];
    if (type.substr(0, type.find(';')) != "application/json")
        return refuse(http::status::unsupported_media_type, "the body must be JSON (Content-Type: application/json)");
    return std::nullopt;
}

// Clears a protection trip and answers with the protection's state after the clear; a Refused from
// clear_trip is answered through refused_answer.
Response WebServer::Impl::api_clear(const Request &req, const server::Client &client) {
    if (auto refused = write_refusal(req, client)) return std::move(*refused);
    instrument.heard(client);
    try {
        instrument.clear_trip(client);
    } catch (const server::Refused &e) {
        return refused_answer(req, e);
    }
    // Every viewer sees the trip gone at once.
    monitor.mark_stale();
    monitor.poll_soon();
    return reply(req, http::status::ok, "application/json",
                 common::json_text(ordered_json{{"protection", protection_json(instrument.protection())}}));
}

// Sets the one protection setting chosen by the path, from a body holding that single member, and
// answers with the protection's state.
Response WebServer::Impl::api_protection(const Request &req, const server::Client &client,
                                         ProtectionRequest::Setting setting) {
    if (auto refused = write_refusal(req, client)) return std::move(*refused);
    instrument.heard(client);
    ProtectionRequest set;
    try {
        set = decode_protection_request(setting, req.body());
    } catch (const BadSetRequest &e) {
        // A body that does not decode is a 400 before the instrument is asked to change anything.
        return reply(req, http::status::bad_request, "application/json", error_body(e.what()));
    }
    try {
        switch (set.setting) {
        case ProtectionRequest::Setting::Watchdog: instrument.set_watchdog(client, set.on); break;
        case ProtectionRequest::Setting::WatchdogDelay: instrument.set_watchdog_delay(client, set.delay_s); break;
        case ProtectionRequest::Setting::TemperatureLimit:
            instrument.set_temperature_limit(client, set.temperature_limit_c);
            break;
        }
    } catch (const server::Refused &e) {
        return refused_answer(req, e);
    } catch (const common::Error &e) {
        // A level needs the board's temperature: a board without that reading refuses it, a failed read is the
        // board's failure.
        http::status status =
            e.fault() == common::Fault::Refused ? http::status::unprocessable_entity : http::status::bad_gateway;
        return reply(req, status, "application/json", common::json_text(common::error_document(e)));
    }
    return reply(req, http::status::ok, "application/json",
                 common::json_text(ordered_json{{"protection", protection_json(instrument.protection())}}));
}

// Sets one quantity of one channel: the body is decoded, the channel is checked against the
// board's capabilities, the setting goes through the ramps, and the channel is read back for the
// answer.
Response WebServer::Impl::api_set(const Request &req, const server::Client &client) {
    auto answer = [&](http::status status, std::string body) {
        return reply(req, status, "application/json", std::move(body));
    };
    auto refuse = [&](http::status status, std::string_view message) { return answer(status, error_body(message)); };

    // The refusals come before decoding, so a refused write never has its body parsed.
    if (auto refused = write_refusal(req, client)) return std::move(*refused);
    // A page write counts for the watchdog as any command.
    instrument.heard(client);

    SetRequest set;
    try {
        set = decode_set_request(req.body());
    } catch (const BadSetRequest &e) {
        return refuse(http::status::bad_request, e.what());
    }

    uint8_t slot = monitor.slot();
    try {
        // The same checks as the command-line tool's, made before anything is sent.
        common::Capabilities caps =
            instrument.read("read_capabilities", [&] { return common::read_capabilities(slot); });
        // The decoder only bounds the channel to 1..255; whether this board has it is checked
        // here, against the capabilities just read.
        common::check_channels(set.kind, {set.channel}, caps);
        // Through the ramps: a setpoint with a slew rate is on its way when the page gets the reading.
        instrument.ramps().apply(client, slot, set.kind, {{set.channel, {set.setting}}}, caps);
        // Only the channel just set is read back, and the answer carries the channel names.
        std::vector<common::ChannelReading> back = instrument.read(
            "read_channels", [&] { return common::read_channels(slot, set.kind, {set.channel}); });
        return answer(http::status::ok,
                      common::json_text(common::get_document(slot, {set.kind}, back, &instrument.names())));
    } catch (const server::Refused &e) {
        return refused_answer(req, e);
    } catch (const common::Error &e) {
        // A common::Error's fault picks the status: Refused gives 422, Syntax gives 400, and any
        // other fault gives 502.
        http::status status = e.fault() == common::Fault::Refused  ? http::status::unprocessable_entity
                              : e.fault() == common::Fault::Syntax ? http::status::bad_request
                                                                   : http::status::bad_gateway;
        return answer(status, common::json_text(common::error_document(e)));
    }
}

}  // namespace tavlo::web
