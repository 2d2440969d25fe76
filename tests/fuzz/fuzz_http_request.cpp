// HTTP requests as arbitrary bytes: Beast's parser with the server's limits, then the server's own answer to
// each request it parsed (the Host rule and every route), on a private simulated bus. Every answer must
// serialise, a JSON answer must be valid JSON, a refused Host never sees the token, and nothing may throw.
#include "web_server_impl.h"

#include "tavlo_common/board.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

namespace web = tavlo::web;
namespace http = boost::beast::http;

namespace {

constexpr const char *kToken = "0123456789abcdef0123456789abcdef";
const char *const kLocal[] = {"127.0.0.1", "10.0.0.5", "::ffff:127.0.0.1", "::1"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    bool write = in.ConsumeBool();
    bool read_only = in.ConsumeBool();
    auto local = boost::asio::ip::make_address(kLocal[in.ConsumeIntegralInRange<size_t>(0, 3)]);
    std::string bytes = in.ConsumeRemainingBytesAsString();

    // A fresh bus, card and server each run, so an input replays the same way.
    tavlo::common::open_adapter(std::string("sim:slot=5,analog=3,power=2,digital=4"));
    boost::asio::io_context io;
    tavlo::server::Instrument instrument(io, 5, read_only);
    web::Options options;
    options.endpoint = {boost::asio::ip::make_address("127.0.0.1"), 0};
    options.write = write;
    options.hosts = {"lab-7.example"};
    auto server = std::make_shared<web::WebServer::Impl>(io, instrument, options);
    server->token = kToken;

    std::string_view rest = bytes;
    while (!rest.empty()) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(8192);
        parser.body_limit(web::kMaxRequestBody);
        boost::system::error_code ec;
        while (!rest.empty() && !parser.is_done()) {
            size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
            if (ec == http::error::need_more) break;
            if (ec) return 0;  // answered 400 or 413 and closed
            rest.remove_prefix(used);
            if (used == 0) break;
        }
        if (!parser.is_done()) return 0;
        web::Request req = parser.release();
        web::Response res = server->respond(req, local, "fuzz");
        res.prepare_payload();
        std::ostringstream text;
        text << res;
        std::string type(res[http::field::content_type]);
        if (type == "application/json" && !nlohmann::json::accept(res.body())) std::abort();
        if (res.body().find(kToken) != std::string::npos && !server->host_ok(req, local)) std::abort();
        if (res["X-Content-Type-Options"] != "nosniff") std::abort();
    }
    return 0;
}
