// Accepting on the local socket, and each connection's reading of requests and writing of replies.
#include "local/local_server.h"

#include "local/peer.h"
#include "local/requests.h"
#include "log/log.h"

#include "tavlo_common/local_protocol.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <set>

namespace tavlo::local {

using boost::asio::local::stream_protocol;
using error_code = boost::system::error_code;

namespace {
// Programs of this computer, each with a connection while its port is open: far more than a bench has.
constexpr size_t kMaxConnections = 64;
}  // namespace

// Impl keeps the set of connections, and each Connection points back to Impl, so each type needs
// the other declared first.
struct Connection;

// Impl is shared so that the accept handler keeps it alive. Connections hold it only weakly, so an
// open connection never keeps a destroyed server's state alive.
struct LocalServer::Impl : std::enable_shared_from_this<LocalServer::Impl> {
    Impl(boost::asio::io_context &io, server::Instrument &instrument, SocketFile file)
        : io(io), requests(instrument), file(std::move(file)), acceptor(io) {}

    void accept();

    boost::asio::io_context &io;
    Requests requests;
    SocketFile file;
    // This is the text that file.publish() returns, shown by description.
    std::string permissions;
    stream_protocol::acceptor acceptor;
    // The set owns each open connection, alongside the handlers pending on it. close erases the
    // connection, and its last handler then frees it.
    std::set<std::shared_ptr<Connection>> connections;
    // started is set right after bind, so stop removes the socket file only once this server has
    // bound it, even when a later step of start throws.
    bool started = false;
    bool stopped = false;
};

// One program: a request is read whole, answered, and its reply written before the next is read.
struct Connection : std::enable_shared_from_this<Connection> {
    // The peer is named once, at accept, from the kernel's credentials of the socket.
    Connection(stream_protocol::socket socket, std::weak_ptr<LocalServer::Impl> server)
        : socket(std::move(socket)), server(std::move(server)) {
        client.front_end = server::FrontEnd::Local;
        client.address = peer_text(this->socket.native_handle());
    }

    // Each message is a fixed-size header carrying the body's length, then the body. Every handler
    // holds self, so the connection lives while a read is pending.
    void read() {
        boost::asio::async_read(socket, boost::asio::buffer(header),
                                [self = shared_from_this()](error_code ec, size_t) {
                                    if (ec) return self->close();
                                    uint32_t length = common::local::message_length(self->header.data());
                                    // The length is checked before the buffer is resized, so a
                                    // header cannot make the server allocate more than kMaxMessage
                                    // bytes. A length of 0 is refused too.
                                    if (length == 0 || length > common::local::kMaxMessage)
                                        return self->refuse("a message of " + std::to_string(length) + " bytes");
                                    self->message.resize(length);
                                    boost::asio::async_read(self->socket, boost::asio::buffer(self->message),
                                                            [self](error_code ec, size_t) {
                                                                if (ec) return self->close();
                                                                self->answer();
                                                            });
                                });
    }

    // The request is answered synchronously on the loop's thread. A server already destroyed means
    // the connection just closes.
    void answer() {
        auto s = server.lock();
        if (!s) return close();
        try {
            reply = common::local::framed(s->requests.answer(client, message));
        } catch (const common::local::ProtocolError &e) {
            // A ProtocolError from decoding closes the connection. A common::Error from the
            // instrument comes back inside the reply instead, and the connection stays open.
            return refuse(e.what());
        }
        // reply is a member, so its bytes outlive the asynchronous write. The next read starts
        // only after the write, which keeps requests one at a time.
        boost::asio::async_write(socket, boost::asio::buffer(reply),
                                 [self = shared_from_this()](error_code ec, size_t) {
                                     if (ec) return self->close();
                                     self->read();
                                 });
    }

    // Bytes that are no request of the protocol: nothing more of them is read.
    void refuse(const std::string &why) {
        server::log_client_error("local " + client.address,
                                 "not a request of the local protocol (" + why + "): closed");
        close();
    }

    // close may run more than once: closing the socket cancels a pending read or write, whose
    // handler then calls close again and returns at the is_open check. The temporary from
    // shared_from_this keeps the connection alive while it is erased from the set.
    void close() {
        if (!socket.is_open()) return;
        error_code ignored;
        socket.close(ignored);
        if (auto s = server.lock()) s->connections.erase(shared_from_this());
    }

    stream_protocol::socket socket;
    std::weak_ptr<LocalServer::Impl> server;
    server::Client client;
    std::array<unsigned char, common::local::kHeaderSize> header{};
    std::string message, reply;
};

// The acceptor is rearmed after every accepted, refused or failed connection. Only a stop, or a
// close of the acceptor (operation_aborted), ends the loop. A socket refused over the limit is
// closed as it goes out of scope.
void LocalServer::Impl::accept() {
    acceptor.async_accept([self = shared_from_this()](error_code ec, stream_protocol::socket socket) {
        if (self->stopped || ec == boost::asio::error::operation_aborted) return;
        if (!ec) {
            if (self->connections.size() >= kMaxConnections) {
                server::log_line("local socket: a connection refused: " + std::to_string(kMaxConnections) +
                                 " programs are connected");
            } else {
                auto c = std::make_shared<Connection>(std::move(socket), self);
                self->connections.insert(c);
                c->read();
            }
        }
        self->accept();
    });
}

LocalServer::LocalServer(boost::asio::io_context &io, server::Instrument &instrument, SocketFile file)
    : impl_(std::make_shared<Impl>(io, instrument, std::move(file))) {}

LocalServer::~LocalServer() { stop(); }

// The acceptor is opened, then bound, then started is set, then the file's permissions are
// published, and only then does it listen. If publish throws, the destructor's stop still removes
// the bound file.
void LocalServer::start() {
    impl_->file.prepare();
    stream_protocol::endpoint endpoint(impl_->file.path());
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->started = true;
    impl_->permissions = impl_->file.publish();
    impl_->acceptor.listen();
    impl_->accept();
}

// stopped makes a second stop, such as the destructor's after an explicit one, do nothing. It also
// stops the accept handler from rearming.
void LocalServer::stop() {
    if (impl_->stopped) return;
    impl_->stopped = true;
    error_code ignored;
    impl_->acceptor.close(ignored);
    // The set is copied first because each close erases itself from impl_->connections while the
    // loop walks it.
    auto connections = impl_->connections;  // close() erases from the set
    for (const auto &c : connections) c->close();
    if (impl_->started) impl_->file.remove();
}

std::string LocalServer::description() const {
    return "local socket " + impl_->file.path() + " (" + impl_->permissions + ")";
}

size_t LocalServer::clients() const { return impl_->connections.size(); }

}  // namespace tavlo::local
