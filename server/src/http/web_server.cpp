// The web server's life: listening, accepting connections, the viewers' set and what is broadcast to them.
#include "web_server.h"

#include "http_session.h"
#include "protection/protection.h"
#include "security.h"
#include "server_impl.h"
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

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace

WebServer::Impl::Impl(asio::io_context &io_, server::BoardAccess &board_, const Options &options_,
                      net::Clients *clients)
    : io(io_),
      board(board_),
      options(options_),
      listener(io_, clients ? *clients : own_clients,
               {"http: ", 0, [this](net::Accepted a) { accepted(std::move(a)); }, refuse}),
      token(new_token()),
      feed(io_, board_, board_.default_slot(),
           BoardFeed::Listener{
               [this](const ordered_json &doc) { broadcast("board", common::json_text(doc)); },
               [this](const ordered_json &error) { broadcast("board-error", common::json_text(error)); },
               [this](const Sample &s) {
                   broadcast("sample", common::json_text(sample_json(s)));
                   // The watchdog's time left, once a second with the samples (changes come with "board").
                   if (server::Protection *p = board.protection())
                       broadcast("protection", common::json_text(p->json()));
               },
           }) {
    for (size_t i = 0; i < kWebAssetCount; ++i)
        if (kWebAssets[i].path == "/index.html") page_html = std::string(kWebAssets[i].body);
    page_html = replaced(page_html, "@TAVLO_TOKEN@", options.write ? token : "");
    page_html = replaced(page_html, "@TAVLO_WRITE@", options.write ? "1" : "0");
}

void WebServer::Impl::start() {
    // Every viewer sees a change made by any client (SCPI or this page) at once, not at the next poll.
    board.on_write([this] {
        feed.mark_stale();
        feed.poll_soon();
    });
    // The protection's settings are the server's own state: a poll shows them (no board write announces them).
    if (server::Protection *p = board.protection()) p->on_change([this] { feed.poll_soon(); });
    listener.start(options.endpoint);
    feed.start();
}

void WebServer::Impl::stop() {
    if (stopped) return;
    stopped = true;
    listener.stop();
    board.on_write(nullptr);
    if (server::Protection *p = board.protection()) p->on_change(nullptr);
    feed.stop();
    std::vector<std::shared_ptr<Viewer>> open;
    for (Viewer *v : viewers) open.push_back(v->shared_from_this());
    for (auto &v : open) v->close("closed: the server stops");
    std::vector<std::shared_ptr<HttpSession>> busy;
    for (HttpSession *s : sessions) busy.push_back(s->shared_from_this());
    for (auto &s : busy) s->close();
}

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
    for (HttpSession *s : sessions)
        if (s->waiting() && (!oldest || s->waiting_since() < oldest->waiting_since())) oldest = s;
    if (!oldest) return false;
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - oldest->waiting_since());
    std::string line = refusal_log.pass("connection from " + oldest->peer() + " closed to make room: it waited " +
                                        std::to_string(waited.count()) + " ms without a whole request");
    if (!line.empty()) log(line);
    oldest->close();
    return true;
}

void WebServer::Impl::refuse(tcp::socket socket) {
    static const std::string kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nServer: tavlo-scpid\r\nContent-Type: application/json\r\n"
        "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nRetry-After: 5\r\nConnection: close\r\n"
        "Content-Length: 60\r\n\r\n{\"error\":{\"message\":\"too many requests at once: try again\"}}";
    auto s = std::make_shared<tcp::socket>(std::move(socket));
    asio::async_write(*s, asio::buffer(kBusy), [s](boost::system::error_code, size_t) {
        boost::system::error_code ignored;
        s->shutdown(tcp::socket::shutdown_both, ignored);
        s->close(ignored);
    });
}

void WebServer::Impl::broadcast(std::string_view event, const std::string &data) {
    if (viewers.empty()) return;
    auto text = std::make_shared<const std::string>(sse(event, data));
    std::vector<std::shared_ptr<Viewer>> all;
    for (Viewer *v : viewers) all.push_back(v->shared_from_this());
    for (auto &v : all) v->push(text);
}

void WebServer::Impl::open_viewer(tcp::socket socket, std::string peer, net::Clients::Hold hold) {
    auto viewer = std::make_shared<Viewer>(shared_from_this(), std::move(socket), std::move(peer));
    viewer_holds[viewer.get()] = std::move(hold);
    std::vector<std::string> first;
    first.push_back(
        "HTTP/1.1 200 OK\r\nServer: tavlo-scpid\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
        "Cache-Control: no-store\r\nX-Accel-Buffering: no\r\nConnection: keep-alive\r\n\r\nretry: 2000\n\n");
    const BoardState &state = feed.refresh(BoardFeed::kPollInterval);
    if (state.up && state.identity && state.capabilities && state.sample)
        first.push_back(sse("board", common::json_text(board_document(feed.slot(), state))));
    else if (state.error)
        first.push_back(sse("board-error", common::json_text(common::error_document(*state.error))));
    ordered_json history{{"samples", ordered_json::array()}};
    for (const Sample &s : feed.history()) history["samples"].push_back(sample_json(s));
    first.push_back(sse("history", common::json_text(history)));
    viewer->start(std::move(first));
    log("viewer " + viewer->peer() + " connected (" + std::to_string(viewers.size()) + " of " +
        std::to_string(options.max_viewers) + ")");
    feed.set_watching(true);
}

Response WebServer::Impl::too_many_viewers(const Request &req) {
    ++counts.refused;
    log("viewer refused: " + std::to_string(options.max_viewers) + " viewers already");
    Response res = reply(req.version(), false, http::status::service_unavailable, "application/json",
                         error_body("too many viewers: at most " + std::to_string(options.max_viewers) + " at once"));
    res.set(http::field::retry_after, "10");
    return res;
}

void WebServer::Impl::viewer_closed(Viewer *viewer, const std::string &why) {
    viewer_holds.erase(viewer);
    if (!viewers.erase(viewer)) return;
    log("viewer " + viewer->peer() + " " + why);
    if (viewers.empty()) feed.set_watching(false);
}

WebServer::WebServer(asio::io_context &io, server::BoardAccess &board, net::Clients &clients, const Options &options)
    : impl_(std::make_shared<Impl>(io, board, options, &clients)) {}

WebServer::~WebServer() { impl_->stop(); }

void WebServer::start() { impl_->start(); }

void WebServer::stop() { impl_->stop(); }

std::string WebServer::description() const {
    return "web page on http://" + net::endpoint_text(local_endpoint()) + "/" +
           (impl_->options.write ? " (changes allowed)" : " (read-only)");
}

size_t WebServer::clients() const { return impl_->viewers.size() + impl_->sessions.size(); }

tcp::endpoint WebServer::local_endpoint() const { return impl_->listener.local_endpoint(); }

}  // namespace tavlo::web
