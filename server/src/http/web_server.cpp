// The HTTP server (Boost.Beast): routes, the refusals of writes, and server-sent events to the page's viewers.
// Beast's texts as std::string_view, like the rest of the program (this is the only file that includes Beast).
#define BOOST_BEAST_USE_STD_STRING_VIEW
#include "web_server.h"

#include "board_feed.h"
#include "metrics.h"
#include "net/scpi_server.h"
#include "protection/protection.h"
#include "web_assets.h"

#include "tavlo_common/json.h"
#include "tavlo_common/parse.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <charconv>
#include <deque>
#include <iostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavlo::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::ordered_json;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr auto kKeepAliveInterval = std::chrono::seconds(15);
// A viewer whose write has waited this long has stopped reading, however little it was sent.
constexpr auto kStalledViewer = std::chrono::seconds(30);
constexpr size_t kMaxRequestBody = 4096;
constexpr size_t kMaxOtherConnections = 64;  // page loads, API calls and scrapes at once, besides the viewers
constexpr int kViewerSendBuffer = 64 * 1024;

std::string endpoint_text(const tcp::endpoint &e) {
    std::string a = e.address().to_string();
    return (e.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(e.port());
}

void log(const std::string &text) { std::cerr << "tavlo-scpid: http: " << text << std::endl; }

std::string new_token() {
    std::random_device random;  // the kernel's generator
    std::string token;
    for (int i = 0; i < 4; ++i) {
        char buf[9];
        auto [end, ec] = std::to_chars(buf, buf + 8, uint32_t(random()), 16);
        (void)ec;
        token.append(8 - size_t(end - buf), '0').append(buf, end);
    }
    return token;
}

// Compares in time that does not depend on where the texts differ.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string_view host_name(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        return close == std::string_view::npos ? host : host.substr(0, close + 1);
    }
    return host.substr(0, host.find(':'));
}

// On a loopback address only loopback names may be asked for: a web site that points its own name at
// 127.0.0.1 (DNS rebinding) would otherwise count as the page's own origin.
bool host_allowed(std::string_view host, const tcp::endpoint &local) {
    if (!local.address().is_loopback()) return true;
    std::string_view name = host_name(host);
    if (name == "localhost" || name == "[::1]") return true;
    boost::system::error_code ec;
    auto address = asio::ip::make_address_v4(std::string(name), ec);
    return !ec && address.is_loopback();
}

std::string error_body(std::string_view message) { return ordered_json{{"error", {{"message", message}}}}.dump(); }

// A reply that is never cached and keeps the connection as the request asked.
Response reply(const Request &req, http::status status, std::string_view type, std::string body) {
    Response res{status, req.version()};
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    res.keep_alive(req.keep_alive());
    return res;
}

std::string sse(std::string_view event, const std::string &data) {
    std::string out;
    out.reserve(data.size() + event.size() + 16);
    out.append("event: ").append(event).append("\ndata: ").append(data).append("\n\n");
    return out;
}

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

class Viewer;
class HttpSession;

struct WebServer::Impl : std::enable_shared_from_this<WebServer::Impl> {
    Impl(asio::io_context &io, server::BoardAccess &board, const Options &options);

    void start();
    void stop();
    void accept();
    Response respond(const Request &req);
    Response page(const Request &req) const;
    Response api_board(const Request &req);
    Response api_set(const Request &req);
    // A page write's refusal (writes off, read-only, another site, no or a wrong token, not JSON), or nullopt.
    std::optional<Response> write_refusal(const Request &req);
    Response api_clear(const Request &req);
    Response metrics(const Request &req);
    Response identification(const Request &req);
    // A new viewer: too many is a refusal, else it gets the board and the plots' history first.
    void open_viewer(tcp::socket socket);
    Response too_many_viewers(const Request &req);
    void viewer_closed(Viewer *viewer, const std::string &why);
    void broadcast(std::string_view event, const std::string &data);

    asio::io_context &io;
    server::BoardAccess &board;
    Options options;
    tcp::acceptor acceptor;
    std::string token;
    std::string page_html;
    BoardFeed feed;
    std::set<Viewer *> viewers;
    std::set<HttpSession *> sessions;
    ViewerCounts counts;
    bool stopped = false;
};

class Viewer : public std::enable_shared_from_this<Viewer> {
public:
    Viewer(std::shared_ptr<WebServer::Impl> server, tcp::socket socket)
        : server_(std::move(server)), socket_(std::move(socket)), timer_(socket_.get_executor()) {
        boost::system::error_code ec;
        peer_ = endpoint_text(socket_.remote_endpoint(ec));
        // A small send buffer makes a viewer that stopped reading show soon, and bounds its memory.
        socket_.set_option(asio::socket_base::send_buffer_size(kViewerSendBuffer), ec);
        socket_.set_option(tcp::no_delay(true), ec);
    }

    const std::string &peer() const { return peer_; }

    void start(std::vector<std::string> first) {
        server_->viewers.insert(this);
        for (std::string &text : first) push(std::make_shared<const std::string>(std::move(text)));
        watch_for_close();
        tick();
    }

    void push(std::shared_ptr<const std::string> text) {
        if (closed_) return;
        if (queued_ + text->size() > server_->options.viewer_backlog) {
            close("dropped: it stopped reading (" + std::to_string(queued_) + " bytes waiting)", true);
            return;
        }
        queued_ += text->size();
        queue_.push_back(std::move(text));
        if (!writing_) write_next();
    }

    void close(const std::string &why, bool dropped = false) {
        if (closed_) return;
        closed_ = true;
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        timer_.cancel();
        if (dropped) ++server_->counts.dropped;
        server_->viewer_closed(this, why);
    }

private:
    void write_next() {
        writing_ = true;
        write_started_ = Clock::now();
        std::vector<asio::const_buffer> buffers;
        for (const auto &text : queue_) buffers.push_back(asio::buffer(*text));
        size_t count = queue_.size();
        // The queue's texts stay alive until their write is done: they leave it only here.
        asio::async_write(socket_, buffers, [self = shared_from_this(), count](boost::system::error_code ec, size_t) {
            self->writing_ = false;
            for (size_t i = 0; i < count; ++i) {
                self->queued_ -= self->queue_.front()->size();
                self->queue_.pop_front();
            }
            if (ec) return self->close("left (" + ec.message() + ")");
            if (!self->queue_.empty() && !self->closed_) self->write_next();
        });
    }

    // The page sends nothing after its request: a read ends only when the viewer goes.
    void watch_for_close() {
        socket_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](boost::system::error_code ec, size_t) {
            if (ec) return self->close("left");
            self->watch_for_close();
        });
    }

    void tick() {
        timer_.expires_after(kKeepAliveInterval);
        timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->closed_) return;
            if (self->writing_ && Clock::now() - self->write_started_ > kStalledViewer)
                return self->close("dropped: a write waited " + std::to_string(kStalledViewer.count()) + " s for it",
                                   true);
            // A comment line keeps proxies from closing a quiet stream and finds viewers that vanished.
            self->push(std::make_shared<const std::string>(": keep-alive\n\n"));
            self->tick();
        });
    }

    std::shared_ptr<WebServer::Impl> server_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    std::string peer_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    size_t queued_ = 0;
    bool writing_ = false;
    bool closed_ = false;
    Clock::time_point write_started_;
    std::array<char, 256> sink_{};
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(std::shared_ptr<WebServer::Impl> server, tcp::socket socket)
        : server_(std::move(server)), stream_(std::move(socket)) {
        server_->sessions.insert(this);
    }
    ~HttpSession() { server_->sessions.erase(this); }

    void start() { read(); }
    void close() {
        boost::system::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }

private:
    void read() {
        parser_.emplace();
        parser_->header_limit(8192);
        parser_->body_limit(kMaxRequestBody);
        stream_.expires_after(kRequestTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](boost::system::error_code ec, size_t) { self->on_read(ec); });
    }

    void on_read(boost::system::error_code ec) {
        if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == beast::error::timeout ||
            ec == asio::error::eof || ec == asio::error::connection_reset || server_->stopped)
            return close();
        if (ec) {
            Response res{ec == http::error::body_limit ? http::status::payload_too_large : http::status::bad_request,
                         11};
            res.set(http::field::content_type, "application/json");
            res.body() = error_body("request not understood: " + ec.message());
            res.keep_alive(false);
            return write(std::move(res));
        }
        Request req = parser_->release();
        if (req.target() == "/events" && req.method() == http::verb::get &&
            host_allowed(req[http::field::host], server_->acceptor.local_endpoint())) {
            if (server_->viewers.size() >= server_->options.max_viewers) return write(server_->too_many_viewers(req));
            stream_.expires_never();
            return server_->open_viewer(stream_.release_socket());
        }
        write(server_->respond(req));
    }

    void write(Response res) {
        res.set(http::field::server, "tavlo-scpid");
        res.prepare_payload();
        auto shared = std::make_shared<Response>(std::move(res));
        stream_.expires_after(kRequestTimeout);
        http::async_write(stream_, *shared, [self = shared_from_this(), shared](boost::system::error_code ec, size_t) {
            if (ec || self->server_->stopped) return self->close();
            if (!shared->keep_alive()) return self->finish();
            self->read();
        });
    }

    // Closes after the reply without losing it: a close with unread request bytes (a refused body) would send
    // a reset that can overtake the reply, so the client's rest is read and dropped first, for a while.
    void finish() {
        boost::system::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.expires_after(std::chrono::seconds(2));
        drain();
    }
    void drain() {
        stream_.async_read_some(asio::buffer(drain_),
                                [self = shared_from_this()](boost::system::error_code ec, size_t) {
                                    if (ec || self->server_->stopped) return self->close();
                                    self->drain();
                                });
    }

    std::shared_ptr<WebServer::Impl> server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::array<char, 4096> drain_{};
};

WebServer::Impl::Impl(asio::io_context &io_, server::BoardAccess &board_, const Options &options_)
    : io(io_),
      board(board_),
      options(options_),
      acceptor(io_),
      token(new_token()),
      feed(io_, board_, board_.default_slot(),
           BoardFeed::Listener{
               [this](const ordered_json &doc) { broadcast("board", doc.dump()); },
               [this](const ordered_json &error) { broadcast("board-error", error.dump()); },
               [this](const Sample &s) {
                   broadcast("sample", sample_json(s).dump());
                   // The watchdog's time left, once a second with the samples (changes come with "board").
                   if (server::Protection *p = board.protection()) broadcast("protection", p->json().dump());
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
    board.on_write([this] { feed.poll_soon(); });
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
    acceptor.async_accept([self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
        if (self->stopped) return;
        if (!ec) {
            if (self->sessions.size() >= kMaxOtherConnections) {
                boost::system::error_code ignored;
                socket.close(ignored);  // too many at once: the client may retry
            } else {
                std::make_shared<HttpSession>(self, std::move(socket))->start();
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

void WebServer::Impl::open_viewer(tcp::socket socket) {
    auto viewer = std::make_shared<Viewer>(shared_from_this(), std::move(socket));
    std::vector<std::string> first;
    first.push_back(
        "HTTP/1.1 200 OK\r\nServer: tavlo-scpid\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
        "Cache-Control: no-store\r\nX-Accel-Buffering: no\r\nConnection: keep-alive\r\n\r\nretry: 2000\n\n");
    const BoardState &state = feed.refresh(BoardFeed::kPollInterval);
    if (state.up && state.identity && state.capabilities && state.sample)
        first.push_back(sse("board", board_document(feed.slot(), state).dump()));
    else if (state.error)
        first.push_back(sse("board-error", common::error_document(*state.error).dump()));
    ordered_json history{{"samples", ordered_json::array()}};
    for (const Sample &s : feed.history()) history["samples"].push_back(sample_json(s));
    first.push_back(sse("history", history.dump()));
    viewer->start(std::move(first));
    log("viewer " + viewer->peer() + " connected (" + std::to_string(viewers.size()) + " of " +
        std::to_string(options.max_viewers) + ")");
    feed.set_watching(true);
}

Response WebServer::Impl::too_many_viewers(const Request &req) {
    ++counts.refused;
    log("viewer refused: " + std::to_string(options.max_viewers) + " viewers already");
    Response res{http::status::service_unavailable, req.version()};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::retry_after, "10");
    res.body() = error_body("too many viewers: at most " + std::to_string(options.max_viewers) + " at once");
    res.keep_alive(false);
    return res;
}

void WebServer::Impl::viewer_closed(Viewer *viewer, const std::string &why) {
    if (!viewers.erase(viewer)) return;
    log("viewer " + viewer->peer() + " " + why);
    if (viewers.empty()) feed.set_watching(false);
}

Response WebServer::Impl::respond(const Request &req) {
    auto json_error = [&](http::status status, std::string_view message) {
        Response res = reply(req, status, "application/json", error_body(message));
        res.set("X-Content-Type-Options", "nosniff");
        return res;
    };

    if (!host_allowed(req[http::field::host], acceptor.local_endpoint()))
        return json_error(http::status::forbidden, "the Host header names no loopback address");
    std::string_view target = req.target();
    target = target.substr(0, target.find('?'));
    bool read = req.method() == http::verb::get || req.method() == http::verb::head;
    auto not_allowed = [&](std::string_view allow) {
        Response res = json_error(http::status::method_not_allowed, "method not allowed here");
        res.set(http::field::allow, allow);
        return res;
    };

    Response res;
    if (target == "/api/set") {
        if (req.method() != http::verb::post) return not_allowed("POST");
        return api_set(req);
    }
    if (target == "/api/protection/clear") {
        if (req.method() != http::verb::post) return not_allowed("POST");
        return api_clear(req);
    }
    if (!read) return not_allowed("GET, HEAD");
    if (target == "/" || target == "/index.html") {
        res = page(req);
    } else if (target == "/api/board") {
        res = api_board(req);
    } else if (target == "/metrics") {
        res = metrics(req);
    } else if (target == "/lxi/identification") {
        res = identification(req);
    } else {
        bool found = false;
        for (size_t i = 0; i < kWebAssetCount && !found; ++i) {
            const WebAsset &a = kWebAssets[i];
            if (a.path != target || a.path == "/index.html") continue;
            res = reply(req, http::status::ok, a.content_type, std::string(a.body));
            res.set(http::field::cache_control, "no-cache");
            res.set("X-Content-Type-Options", "nosniff");
            found = true;
        }
        if (!found) res = json_error(http::status::not_found, "no such page: " + std::string(target));
    }
    if (req.method() == http::verb::head) {
        size_t length = res.body().size();
        res.body().clear();
        res.content_length(length);
    }
    return res;
}

Response WebServer::Impl::page(const Request &req) const {
    Response res = reply(req, http::status::ok, "text/html; charset=utf-8", page_html);
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Content-Security-Policy",
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'");
    res.set("Referrer-Policy", "no-referrer");
    return res;
}

Response WebServer::Impl::api_board(const Request &req) {
    const BoardState &state = feed.refresh(Clock::duration::zero());
    if (state.up) return reply(req, http::status::ok, "application/json", board_document(feed.slot(), state).dump());
    return reply(req, http::status::bad_gateway, "application/json", common::error_document(*state.error).dump());
}

Response WebServer::Impl::metrics(const Request &req) {
    // However many scrapers: the board is read at most once a second for them.
    const BoardState &state = feed.refresh(std::chrono::seconds(1));
    ViewerCounts now = counts;
    now.viewers = viewers.size();
    return reply(req, http::status::ok, "text/plain; version=0.0.4; charset=utf-8",
                 metrics_text(feed.slot(), state, board, now));
}

Response WebServer::Impl::identification(const Request &req) {
    // In the manner of an LXI instrument's identification: who the instrument is and how to reach it.
    const BoardState &state = feed.refresh(std::chrono::seconds(1));
    if (!state.up || !state.identity) return api_board(req);  // the board's failure, as /api/board reports it
    auto xml = [](std::string_view text) {
        std::string out;
        for (char c : text) {
            if (c == '&')
                out += "&amp;";
            else if (c == '<')
                out += "&lt;";
            else if (c == '>')
                out += "&gt;";
            else if (c == '"')
                out += "&quot;";
            else
                out += c;
        }
        return out;
    };
    const common::Identity &id = *state.identity;
    std::string host(req[http::field::host]);
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<LXIDevice xmlns=\"http://www.lxistandard.org/InstrumentIdentification/1.0\">\n"
        "  <Manufacturer>TAVLO</Manufacturer>\n"
        "  <Model>" +
        std::to_string(id.product_number) +
        "</Model>\n"
        "  <SerialNumber>0</SerialNumber>\n"
        "  <FirmwareRevision>" +
        xml(id.firmware_text()) +
        "</FirmwareRevision>\n"
        "  <ManufacturerDescription>" +
        xml(id.product_id) +
        "</ManufacturerDescription>\n"
        "  <HomepageURL>http://" +
        xml(host) + "/</HomepageURL>\n";
    if (options.scpi_port)
        body +=
            "  <Interface InterfaceType=\"LXI\" InterfaceName=\"tavlo-scpid\">\n"
            "    <InstrumentAddressString>TCPIP::" +
            xml(host_name(host)) + "::" + std::to_string(options.scpi_port) +
            "::SOCKET</InstrumentAddressString>\n"
            "  </Interface>\n";
    body += "</LXIDevice>\n";
    return reply(req, http::status::ok, "text/xml; charset=utf-8", std::move(body));
}

std::optional<Response> WebServer::Impl::write_refusal(const Request &req) {
    auto refuse = [&](http::status status, std::string_view message) {
        return reply(req, status, "application/json", error_body(message));
    };
    // Refusals first, before anything is read from the request or the board.
    if (!options.write)
        return refuse(http::status::forbidden, "changes from the web are off: tavlo-scpid runs without --http-write");
    if (board.read_only()) return refuse(http::status::forbidden, "tavlo-scpid runs with --read-only");
    auto origin = req.find(http::field::origin);
    if (origin != req.end() && origin->value() != "http://" + std::string(req[http::field::host]))
        return refuse(http::status::forbidden,
                      "refused: the request comes from another site (Origin " + std::string(origin->value()) + ")");
    auto sent_token = req.find("X-Tavlo-Token");
    if (sent_token == req.end()) return refuse(http::status::forbidden, "refused: no X-Tavlo-Token header");
    if (!same_secret(sent_token->value(), token))
        return refuse(http::status::forbidden, "refused: wrong X-Tavlo-Token (reload the page)");
    std::string_view type = req[http::field::content_type];
    if (type.substr(0, type.find(';')) != "application/json")
        return refuse(http::status::unsupported_media_type, "the body must be JSON (Content-Type: application/json)");

    return std::nullopt;
}

Response WebServer::Impl::api_clear(const Request &req) {
    if (auto refused = write_refusal(req)) return std::move(*refused);
    server::Protection *p = board.protection();
    if (!p) return reply(req, http::status::not_found, "application/json", error_body("no output protection"));
    p->client_command();
    p->clear();
    feed.poll_soon();  // every viewer sees the trip gone at once
    return reply(req, http::status::ok, "application/json", ordered_json{{"protection", p->json()}}.dump());
}

Response WebServer::Impl::api_set(const Request &req) {
    auto answer = [&](http::status status, std::string body) {
        return reply(req, status, "application/json", std::move(body));
    };
    auto refuse = [&](http::status status, std::string_view message) { return answer(status, error_body(message)); };

    if (auto refused = write_refusal(req)) return std::move(*refused);
    server::Protection *protection = board.protection();
    if (protection) protection->client_command();  // a page write counts for the watchdog as any command

    common::Kind kind;
    unsigned channel = 0;
    common::Setting setting{};
    try {
        ordered_json body = ordered_json::parse(req.body());
        if (!body.is_object()) throw std::invalid_argument("the body must be a JSON object");
        for (const char *key : {"kind", "channel", "name", "value"})
            if (!body.contains(key)) throw std::invalid_argument(std::string("\"") + key + "\" is missing");
        for (auto &[key, value] : body.items())
            if (key != "kind" && key != "channel" && key != "name" && key != "value")
                throw std::invalid_argument("unknown member \"" + key + "\"");
        if (!body["kind"].is_string()) throw std::invalid_argument("\"kind\" must be a text");
        auto k = common::parse_kind(body["kind"].get<std::string>());
        if (!k)
            throw std::invalid_argument("unknown kind \"" + body["kind"].get<std::string>() +
                                        "\" (analog, power, digital)");
        kind = *k;
        const ordered_json &ch = body["channel"];
        if (!ch.is_number_unsigned() || ch.get<uint64_t>() < 1 || ch.get<uint64_t>() > 255)
            throw std::invalid_argument("\"channel\" must be a channel number from 1");
        channel = ch.get<unsigned>();
        if (!body["name"].is_string()) throw std::invalid_argument("\"name\" must be a text");
        std::string name = body["name"].get<std::string>();
        const common::Quantity *q = common::find_quantity(kind, name);
        if (!q) {
            std::string names;
            for (const common::Quantity &each : common::quantities(kind))
                names += (names.empty() ? "" : ", ") + std::string(each.name);
            throw std::invalid_argument("unknown name \"" + name + "\" for " + std::string(common::kind_name(kind)) +
                                        " outputs (" + names + ")");
        }
        const ordered_json &v = body["value"];
        double value = 0;
        if (q->unit == common::Unit::State) {
            if (v.is_boolean())
                value = v.get<bool>() ? 1 : 0;
            else if (v.is_number_integer() && (v.get<int64_t>() == 0 || v.get<int64_t>() == 1))
                value = double(v.get<int64_t>());
            else if (v.is_string())
                value = common::parse_state(v.get<std::string>()) ? 1 : 0;
            else
                throw std::invalid_argument("\"value\" of \"on\" must be true, false, 1, 0, \"on\" or \"off\"");
        } else if (v.is_number()) {
            value = v.get<double>();
        } else if (v.is_string()) {
            value = common::parse_value(v.get<std::string>(), q->unit);
        } else {
            throw std::invalid_argument("\"value\" must be a number");
        }
        setting = common::Setting{q, value};
    } catch (const ordered_json::exception &e) {
        return refuse(http::status::bad_request, std::string("the body is not valid JSON: ") + e.what());
    } catch (const std::invalid_argument &e) {
        return refuse(http::status::bad_request, e.what());
    } catch (const common::Error &e) {
        return refuse(http::status::bad_request, e.what());
    }

    uint8_t slot = feed.slot();
    if (protection && setting.quantity->unit == common::Unit::State && setting.value != 0)
        if (auto why = protection->switch_on_refusal()) return answer(http::status::conflict, error_body(*why));
    try {
        // The same checks as the command-line tool's, made before anything is sent.
        common::Capabilities caps =
            board.exchange("read_capabilities", [&] { return common::read_capabilities(slot); });
        common::check_channels(kind, {channel}, caps);
        std::vector<common::ChannelReading> back = board.exchange(
            "apply_settings", [&] { return common::apply_settings(slot, kind, {channel}, {setting}, caps); });
        return answer(http::status::ok, common::get_document(slot, {kind}, back).dump());
    } catch (const common::Error &e) {
        http::status status = e.fault() == common::Fault::Refused  ? http::status::unprocessable_entity
                              : e.fault() == common::Fault::Syntax ? http::status::bad_request
                                                                   : http::status::bad_gateway;
        return answer(status, common::error_document(e).dump());
    }
}

WebServer::WebServer(asio::io_context &io, server::BoardAccess &board, const Options &options)
    : impl_(std::make_shared<Impl>(io, board, options)) {
    impl_->start();
}

WebServer::~WebServer() { impl_->stop(); }

tcp::endpoint WebServer::local_endpoint() const { return impl_->acceptor.local_endpoint(); }

void WebServer::stop() { impl_->stop(); }

}  // namespace tavlo::web
