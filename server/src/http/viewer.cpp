// Server-sent events to the page's viewers.
#include "viewer.h"

#include <boost/asio/write.hpp>

namespace tavlo::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kKeepAliveInterval = std::chrono::seconds(15);
// A viewer whose write has waited this long has stopped reading, however little it was sent.
constexpr auto kStalledViewer = std::chrono::seconds(30);
constexpr int kViewerSendBuffer = 64 * 1024;

}  // namespace

std::string sse(std::string_view event, const std::string &data) {
    std::string out;
    out.reserve(data.size() + event.size() + 16);
    out.append("event: ").append(event).append("\ndata: ").append(data).append("\n\n");
    return out;
}

Viewer::Viewer(std::shared_ptr<WebServer::Impl> server, tcp::socket socket, std::string peer)
    : server_(std::move(server)), socket_(std::move(socket)), timer_(socket_.get_executor()), peer_(std::move(peer)) {
    boost::system::error_code ec;
    // A small send buffer makes a viewer that stopped reading show soon, and bounds its memory.
    socket_.set_option(asio::socket_base::send_buffer_size(kViewerSendBuffer), ec);
    socket_.set_option(tcp::no_delay(true), ec);
}

void Viewer::start(std::vector<std::string> first) {
    server_->viewers.insert(this);
    for (std::string &text : first) push(std::make_shared<const std::string>(std::move(text)));
    watch_for_close();
    tick();
}

void Viewer::push(std::shared_ptr<const std::string> text) {
    if (closed_) return;
    if (queued_ + text->size() > server_->options.viewer_backlog) {
        close("dropped: it stopped reading (" + std::to_string(queued_) + " bytes waiting)", true);
        return;
    }
    queued_ += text->size();
    queue_.push_back(std::move(text));
    if (!writing_) write_next();
}

void Viewer::close(const std::string &why, bool dropped) {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    timer_.cancel();
    if (dropped) ++server_->counts.dropped;
    server_->viewer_closed(this, why);
}

void Viewer::write_next() {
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
void Viewer::watch_for_close() {
    socket_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](boost::system::error_code ec, size_t) {
        if (ec) return self->close("left");
        self->watch_for_close();
    });
}

void Viewer::tick() {
    timer_.expires_after(kKeepAliveInterval);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->closed_) return;
        if (self->writing_ && Clock::now() - self->write_started_ > kStalledViewer)
            return self->close("dropped: a write waited " + std::to_string(kStalledViewer.count()) + " s for it", true);
        // A comment line keeps proxies from closing a quiet stream and finds viewers that vanished.
        self->push(std::make_shared<const std::string>(": keep-alive\n\n"));
        self->tick();
    });
}

}  // namespace tavlo::web
