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

void log_limited(net::LogLimit &limit, const std::string &text) {
    std::string line = limit.pass(text);
    if (!line.empty()) log(line);
}

}  // namespace

WebServer::Impl::Impl(asio::io_context &io_, server::BoardAccess &board_, const Options &options_)
    : io(io_),
      board(board_),
      options(options_),
      acceptor(io_),
      retry(io_),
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
    acceptor.open(options.endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(options.endpoint);
    acceptor.listen();
}

void WebServer::Impl::start() {
    // Every viewer sees a change made by any client (SCPI or this page) at once, not at the next poll.
    board.on_write([this] {
        feed.mark_stale();
        feed.poll_soon();
    });
    // The protection's settings are the server's own state: a poll shows them (no board write announces them).
    if (server::Protection *p = board.protection()) p->on_change([this] { feed.poll_soon(); });
    feed.start();
    accept();
}

void WebServer::Impl::stop() {
    if (stopped) return;
    stopped = true;
    boost::system::error_code ec;
    acceptor.close(ec);
    retry.cancel();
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

void WebServer::Impl::accept() {
    acceptor.async_accept(accepted_peer, [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
        if (self->stopped || ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors and the like: listen on after a pause, so the loop does not spin while the
            // connections stay.
            log_limited(self->accept_log, "accept failed: " + ec.message() + " (retrying every 100 ms)");
            self->retry.expires_after(std::chrono::milliseconds(100));
            self->retry.async_wait([self](boost::system::error_code e) {
                if (!e && !self->stopped) self->accept();
            });
            return;
        }
        if (self->sessions.size() < kMaxOtherConnections || self->make_room())
            std::make_shared<HttpSession>(self, std::move(socket), self->accepted_peer)->start();
        else
            self->refuse(std::move(socket));
        self->accept();
    });
}

bool WebServer::Impl::make_room() {
    // Whoever has waited longest without sending a whole request goes: a client that trickles its header, or
    // one that keeps an idle connection, cannot keep others out.
    HttpSession *oldest = nullptr;
    for (HttpSession *s : sessions)
        if (s->waiting() && (!oldest || s->waiting_since() < oldest->waiting_since())) oldest = s;
    if (!oldest) return false;
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - oldest->waiting_since());
    log_limited(refusal_log, "connection from " + oldest->peer() + " closed to make room: it waited " +
                                 std::to_string(waited.count()) + " ms without a whole request");
    oldest->close();
    return true;
}

void WebServer::Impl::refuse(tcp::socket socket) {
    log_limited(refusal_log, "connection from " + net::endpoint_text(accepted_peer) +
                                 " refused: " + std::to_string(kMaxOtherConnections) + " requests under way");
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

void WebServer::Impl::open_viewer(tcp::socket socket, std::string peer) {
    auto viewer = std::make_shared<Viewer>(shared_from_this(), std::move(socket), std::move(peer));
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
    if (!viewers.erase(viewer)) return;
    log("viewer " + viewer->peer() + " " + why);
    if (viewers.empty()) feed.set_watching(false);
}

WebServer::WebServer(asio::io_context &io, server::BoardAccess &board, const Options &options)
    : impl_(std::make_shared<Impl>(io, board, options)) {
    impl_->start();
}

WebServer::~WebServer() { impl_->stop(); }

tcp::endpoint WebServer::local_endpoint() const { return impl_->acceptor.local_endpoint(); }

void WebServer::stop() { impl_->stop(); }

}  // namespace tavlo::web
