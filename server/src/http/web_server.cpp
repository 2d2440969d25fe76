// The web server's life: listening, accepting connections, the viewers' set and what is broadcast to them.
#include "web_server.h"

#include "http_session.h"
#include "security.h"
#include "web_server_impl.h"
#include "viewer.h"
#include "web_assets.h"

#include "tavlo_common/json.h"

#include <boost/asio/write.hpp>

#include <vector>

namespace tavlo::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::ordered_json;

namespace {

// Replaces only the first occurrence of from, and returns text unchanged when from is absent:
// replaced("a@X@b@X@", "@X@", "1") gives "a1b@X@".
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace

// own_clients is declared before listener, so it already exists when the listener is handed it
// because clients is null; the token is made here once, before page_html embeds it.
WebServer::Impl::Impl(asio::io_context &io_, server::Instrument &instrument_, const Options &options_,
                      net::Clients *clients)
    : io(io_),
      instrument(instrument_),
      options(options_),
      listener(io_, clients ? *clients : own_clients,
               {"http: ", 0, [this](net::Accepted a) { accepted(std::move(a)); }, refuse}),
      token(new_token()),
      monitor(instrument_.monitor()) {
    // If no asset has the path "/index.html", page_html stays empty and the replacements below
    // leave it empty.
    for (size_t i = 0; i < kWebAssetCount; ++i)
        if (kWebAssets[i].path == "/index.html") page_html = std::string(kWebAssets[i].body);
    // A read-only server embeds an empty token, so its page carries none to send back.
    page_html = replaced(page_html, "@TAVLO_TOKEN@", options.write ? token : "");
    page_html = replaced(page_html, "@TAVLO_WRITE@", options.write ? "1" : "0");
    // The Journal section shows only where the server keeps one.
    page_html = replaced(page_html, "@TAVLO_JOURNAL@", instrument.journal() ? "1" : "0");
}

// Nothing is sent while the state lacks any of up, identity, capabilities or a sample; the board's
// errors reach viewers through the monitor's error listener instead.
void WebServer::Impl::broadcast_board() {
    const server::BoardState &state = monitor.state();
    if (state.up && state.identity && state.capabilities && state.sample)
        broadcast("board", common::json_text(
                               board_document(monitor.slot(), state, instrument.protection(), &instrument.names())));
}

// monitor.watch is called only on a change, so each new viewer's set_watching(true) after the
// first does nothing.
void WebServer::Impl::set_watching(bool now) {
    if (now == watching) return;
    watching = now;
    monitor.watch(now);
}

// The listeners are subscribed before monitor.start() and listener.start(), so the monitor's first
// state and the first viewer already find them in place.
void WebServer::Impl::start() {
    instrument.on_names_change([this] { broadcast_board(); });
    monitor_listener = monitor.subscribe(server::Monitor::Listener{
        [this](const server::BoardState &) { broadcast_board(); },
        [this](const common::Error &error) {
            // The board's error goes out as its own "board-error" event; the last whole board the
            // viewers had stays as it was.
            broadcast("board-error", common::json_text(common::error_document(error)));
        },
        [this](const server::Sample &s) {
            broadcast("sample", common::json_text(sample_json(s)));
            // The watchdog's time left, once a second with the samples (changes come with "board").
            broadcast("protection", common::json_text(protection_json(instrument.protection())));
        },
    });
    // Every viewer sees a change made by any client (SCPI or this page) at once, not at the next poll.
    instrument.board().on_write([this] {
        // The write's effect reaches viewers through the state listener above, after the poll
        // asked for here.
        monitor.mark_stale();
        monitor.poll_soon();
    });
    // The protection's settings and trips are the server's own state: viewers get the board with them at once.
    protection_listener =
        instrument.protection_events().subscribe([this](server::Protection::Event) { broadcast_board(); });
    monitor.start();
    listener.start(options.endpoint);
}

// stopped makes a second call do nothing; the destructor calls stop() too, so an explicit stop()
// followed by destruction tears down once.
void WebServer::Impl::stop() {
    if (stopped) return;
    stopped = true;
    listener.stop();
    // The callbacks that capture this are cleared or unsubscribed before the connections close, so
    // none of them runs against a stopping server.
    instrument.board().on_write(nullptr);
    protection_listener.reset();
    monitor.unsubscribe(monitor_listener);
    instrument.on_names_change(nullptr);
    set_watching(false);
    monitor.stop();
    // The set is copied to shared pointers first: close() calls viewer_closed(), which erases from
    // viewers, and the pointer keeps each viewer alive through its own close.
    std::vector<std::shared_ptr<Viewer>> open;
    for (Viewer *v : viewers) open.push_back(v->shared_from_this());
    for (auto &v : open) v->close("closed: the server stops");
    // Sessions get the same treatment: the copy keeps each one alive while it closes, and the loop
    // never walks sessions while the closes run.
    std::vector<std::shared_ptr<HttpSession>> busy;
    for (HttpSession *s : sessions) busy.push_back(s->shared_from_this());
    for (auto &s : busy) s->close();
}

// After stop() an accepted connection is dropped unanswered; with kMaxOtherConnections (64)
// sessions under way, one waiting session is closed to let it in, else it is refused. Viewers are
// not in sessions and do not count here.
void WebServer::Impl::accepted(net::Accepted a) {
    if (stopped) return;
    if (sessions.size() < kMaxOtherConnections || make_room())
        std::make_shared<HttpSession>(shared_from_this(), std::move(a))->start();
    else
        listener.refuse(std::move(a.socket), a.peer, std::to_string(kMaxOtherConnections) + " requests under way");
}

bool WebServer::Impl::make_room() {
    // Whoever has waited longest without sending a whole request goes: a client that trickles its header, or
    // one that keeps an idle connection, cannot keep others out.
    HttpSession *oldest = nullptr;
    // Only sessions whose waiting() is true are candidates; when all 64 are mid-request there is
    // none, and the caller refuses.
    for (HttpSession *s : sessions)
        if (s->waiting() && (!oldest || s->waiting_since() < oldest->waiting_since())) oldest = s;
    if (!oldest) return false;
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - oldest->waiting_since());
    // refusal_log.pass returns an empty line when it holds a line back, and an empty line is not
    // logged.
    std::string line = refusal_log.pass("connection from " + oldest->peer() + " closed to make room: it waited " +
                                        std::to_string(waited.count()) + " ms without a whole request");
    if (!line.empty()) log(line);
    // Returning true lets accepted() start the new session; the count was checked only before this
    // close.
    oldest->close();
    return true;
}

void WebServer::Impl::refuse(tcp::socket socket) {
    // Content-Length 60 is the exact byte count of the JSON body, so changing the message means
    // changing it too; static, the text outlives the async write.
    static const std::string kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nServer: tavlo-scpid\r\nContent-Type: application/json\r\n"
        "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nRetry-After: 5\r\nConnection: close\r\n"
        "Content-Length: 60\r\n\r\n{\"error\":{\"message\":\"too many requests at once: try again\"}}";
    // The handler's copy of s keeps the socket alive until the write ends; the socket is shut and
    // closed whether the write succeeded or not.
    auto s = std::make_shared<tcp::socket>(std::move(socket));
    asio::async_write(*s, asio::buffer(kBusy), [s](boost::system::error_code, size_t) {
        boost::system::error_code ignored;
        s->shutdown(tcp::socket::shutdown_both, ignored);
        s->close(ignored);
    });
}

// The event is formatted once and shared by every viewer's queue; the copy to shared pointers is
// needed because push() can close a viewer whose backlog is full, which erases it from viewers.
void WebServer::Impl::broadcast(std::string_view event, const std::string &data) {
    if (viewers.empty()) return;
    auto text = std::make_shared<const std::string>(sse(event, data));
    std::vector<std::shared_ptr<Viewer>> all;
    for (Viewer *v : viewers) all.push_back(v->shared_from_this());
    for (auto &v : all) v->push(text);
}

// The connection's hold stays in viewer_holds under the viewer's address until viewer_closed()
// gives it back.
void WebServer::Impl::open_viewer(tcp::socket socket, std::string peer, net::Clients::Hold hold) {
    auto viewer = std::make_shared<Viewer>(shared_from_this(), std::move(socket), std::move(peer));
    viewer_holds[viewer.get()] = std::move(hold);
    std::vector<std::string> first;
    first.push_back(
        "HTTP/1.1 200 OK\r\nServer: tavlo-scpid\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
        "Cache-Control: no-store\r\nX-Accel-Buffering: no\r\nConnection: keep-alive\r\n\r\nretry: 2000\n\n");
    const server::BoardState &state = monitor.refresh(server::Monitor::kPollInterval);
    // A new viewer gets the whole board, or the board's error, or neither while the board is still
    // coming up; the history event follows in every case, its samples possibly an empty array.
    if (state.up && state.identity && state.capabilities && state.sample)
        first.push_back(sse("board", common::json_text(board_document(monitor.slot(), state, instrument.protection(),
                                                                      &instrument.names()))));
    else if (state.error)
        first.push_back(sse("board-error", common::json_text(common::error_document(*state.error))));
    ordered_json history{{"samples", ordered_json::array()}};
    for (const server::HistoryPoint &p : monitor.history().recent())
        history["samples"].push_back(sample_json(p.sample));
    first.push_back(sse("history", common::json_text(history)));
    // start() adds the viewer to viewers, so the logged count includes it ("1 of 32" for the first
    // under the default).
    viewer->start(std::move(first));
    log("viewer " + viewer->peer() + " connected (" + std::to_string(viewers.size()) + " of " +
        std::to_string(options.max_viewers) + ")");
    // Watching starts only after the viewer is registered; viewer_closed() stops it when the last
    // one leaves.
    set_watching(true);
}

// The 503 is sent with keep-alive off, so the refused connection closes; Retry-After tells the
// client to wait 10 s.
Response WebServer::Impl::too_many_viewers(const Request &req) {
    ++counts.refused;
    log("viewer refused: " + std::to_string(options.max_viewers) + " viewers already");
    Response res = reply(req.version(), false, http::status::service_unavailable, "application/json",
                         error_body("too many viewers: at most " + std::to_string(options.max_viewers) + " at once"));
    res.set(http::field::retry_after, "10");
    return res;
}

// The hold is given back first, even for a viewer already gone from viewers; only the first close
// of a viewer is logged.
void WebServer::Impl::viewer_closed(Viewer *viewer, const std::string &why) {
    viewer_holds.erase(viewer);
    if (!viewers.erase(viewer)) return;
    log("viewer " + viewer->peer() + " " + why);
    if (viewers.empty()) set_watching(false);
}

WebServer::WebServer(asio::io_context &io, server::Instrument &instrument, net::Clients &clients,
                     const Options &options)
    : impl_(std::make_shared<Impl>(io, instrument, options, &clients)) {}

// Destruction stops the server, so its connections close even when stop() was never called.
WebServer::~WebServer() { impl_->stop(); }

void WebServer::start() { impl_->start(); }

void WebServer::stop() { impl_->stop(); }

std::string WebServer::description() const {
    return "web page on http://" + net::endpoint_text(local_endpoint()) + "/" +
           (impl_->options.write ? " (changes allowed)" : " (read-only)");
}

// Viewers are not in sessions, so the two sizes add up without counting a connection twice.
size_t WebServer::clients() const { return impl_->viewers.size() + impl_->sessions.size(); }

tcp::endpoint WebServer::local_endpoint() const { return impl_->listener.local_endpoint(); }

}  // namespace tavlo::web
