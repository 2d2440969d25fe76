// The web server's life: listening, accepting connections, the viewers' set and what is broadcast to them.
#include "web_server.h"

#include "http_session.h"
#include "net/scpi_server.h"
#include "security.h"
#include "server_impl.h"
#include "viewer.h"
#include "web_assets.h"

#include "tavlo_common/json.h"

#include <stdexcept>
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

tcp::endpoint parse_http_endpoint(std::string_view text) {
    std::string t(text);
    if (!t.empty() && t.front() == ':') t.erase(0, 1);
    if (!t.empty() && t.find_first_not_of("0123456789") == std::string::npos) t = "127.0.0.1:" + t;
    auto endpoint = net::parse_endpoint(t);
    if (!endpoint)
        throw std::invalid_argument("--http " + std::string(text) +
                                    ": expected ADDR:PORT such as 127.0.0.1:8080, or a port for 127.0.0.1");
    return *endpoint;
}

WebServer::Impl::Impl(asio::io_context &io_, server::BoardAccess &board_, const Options &options_)
    : io(io_),
      board(board_),
      options(options_),
      acceptor(io_),
      token(new_token()),
      feed(io_, board_, board_.default_slot(),
           BoardFeed::Listener{
               [this](const ordered_json &doc) { broadcast("board", common::json_text(doc)); },
               [this](const ordered_json &error) { broadcast("board-error", common::json_text(error)); },
               [this](const Sample &s) { broadcast("sample", common::json_text(sample_json(s))); },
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
    feed.start();
    accept();
}

void WebServer::Impl::stop() {
    if (stopped) return;
    stopped = true;
    boost::system::error_code ec;
    acceptor.close(ec);
    board.on_write(nullptr);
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
        if (self->stopped) return;
        if (!ec) {
            if (self->sessions.size() >= kMaxOtherConnections) {
                boost::system::error_code ignored;
                socket.close(ignored);  // too many at once: the client may retry
            } else {
                std::make_shared<HttpSession>(self, std::move(socket), self->accepted_peer)->start();
            }
        }
        self->accept();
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
