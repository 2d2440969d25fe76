// The web server's parts as they see each other: the server's state, the request and response types, and
// reply(), through which every response is made.
#pragma once

#include "board_json.h"
#include "metrics.h"
#include "set_request.h"
#include "web_server.h"

#include "instrument/instrument.h"

#include "net/endpoint.h"
#include "net/listener.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tavlo::web {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

inline constexpr auto kRequestTimeout = std::chrono::seconds(30);  // to write an answer
inline constexpr auto kHeaderTimeout = std::chrono::seconds(10);   // to send a whole request
inline constexpr size_t kMaxRequestBody = 4096;
inline constexpr size_t kMaxOtherConnections = 64;  // page loads, API calls and scrapes at once, besides the viewers

void log(const std::string &text);

// {"error":{"message":...}}
std::string error_body(std::string_view message);

// Every response: never cached unless the caller says otherwise, never sniffed, keeps the connection as asked.
Response reply(unsigned version, bool keep_alive, http::status status, std::string_view type, std::string body);
inline Response reply(const Request &req, http::status status, std::string_view type, std::string body) {
    return reply(req.version(), req.keep_alive(), status, type, std::move(body));
}

class Viewer;
class HttpSession;

struct WebServer::Impl : std::enable_shared_from_this<WebServer::Impl> {
    // clients: what the server's clients hold (null: this server's own count, as the fuzz target has it).
    Impl(boost::asio::io_context &io, server::Instrument &instrument, const Options &options,
         net::Clients *clients = nullptr);

    void start();
    void stop();
    void accepted(net::Accepted accepted);
    // Closes the connection that has waited longest without a whole request; false when none is waiting.
    bool make_room();
    // 503 with Retry-After, then close: every connection is busy with a request.
    static void refuse(boost::asio::ip::tcp::socket socket);

    // Whether the request's Host is one this server answers to, on a connection that reached it at local.
    bool host_ok(const Request &req, const boost::asio::ip::address &local) const;
    // Routing (routes.cpp): the answer to every request but /events, from peer on a connection that reached
    // it at local.
    Response respond(const Request &req, const boost::asio::ip::address &local, const std::string &peer);
    Response page(const Request &req) const;
    Response api_board(const Request &req);
    Response api_set(const Request &req, const server::Client &client);
    // A page write's refusal of the web side's own (writes off, another site, no or a wrong token, not JSON),
    // or nullopt; the instrument has its own refusals.
    std::optional<Response> write_refusal(const Request &req, const server::Client &client);
    Response api_clear(const Request &req, const server::Client &client);
    // Every output off (the instrument's off(): allowed whoever holds the lock).
    Response api_off(const Request &req, const server::Client &client);
    // The history over a range, JSON or CSV.
    Response api_history(const Request &req);
    // The watchdog, its delay or the over-temperature level, as the instrument allows.
    Response api_protection(const Request &req, const server::Client &client, ProtectionRequest::Setting setting);
    // The running sequence's progress, and its abort (sequence_route.cpp).
    Response api_sequence(const Request &req);
    Response api_sequence_abort(const Request &req, const server::Client &client);
    // A page of the journal (journal_route.cpp).
    Response api_journal(const Request &req);
    Response metrics(const Request &req);
    Response identification(const Request &req);

    // A new viewer: too many is a refusal, else it gets the board and the plots' history first.
    void open_viewer(boost::asio::ip::tcp::socket socket, std::string peer, net::Clients::Hold hold);
    Response too_many_viewers(const Request &req);
    void viewer_closed(Viewer *viewer, const std::string &why);
    void broadcast(std::string_view event, const std::string &data);
    // The board document with the protection to every viewer (when the board's state is whole).
    void broadcast_board();

    boost::asio::io_context &io;
    server::Instrument &instrument;
    Options options;
    net::Clients own_clients;
    net::Listener listener;
    net::LogLimit refusal_log;
    std::string token;
    std::string page_html;
    server::Monitor &monitor;
    bool watching = false;  // the monitor polls the outputs for the viewers
    void set_watching(bool now);
    size_t monitor_listener = 0;
    server::Protection::Subscription protection_listener;
    std::set<Viewer *> viewers;
    std::map<Viewer *, net::Clients::Hold> viewer_holds;  // each viewer's connection, given back as it closes
    std::set<HttpSession *> sessions;
    ViewerCounts counts;
    bool stopped = false;
};

}  // namespace tavlo::web
