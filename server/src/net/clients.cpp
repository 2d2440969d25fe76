// The places and connections that clients hold, in all and per address.
#include "net/clients.h"

namespace tavlo::net {

struct Clients::State {
    struct Count {
        size_t connections = 0, places = 0;
    };
    size_t max_places, max_per_address;
    size_t places = 0;
    std::map<boost::asio::ip::address, Count> by_address;
};

// Releases what this Hold held before taking over other's share. other is left with no state, so
// its destructor and release() give nothing back twice. The self check keeps a self-move from
// releasing the very counts it would keep.
Clients::Hold &Clients::Hold::operator=(Hold &&other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        address_ = other.address_;
        connections_ = other.connections_;
        places_ = other.places_;
        other.state_.reset();
    }
    return *this;
}

// Subtracts this hold's connections and places from its address's Count and from the total, then
// drops the state so a second call does nothing. An address whose two counts both reach 0 is
// erased, so the map holds only addresses that hold something.
void Clients::Hold::release() {
    if (!state_) return;
    auto it = state_->by_address.find(address_);
    if (it != state_->by_address.end()) {
        it->second.connections -= connections_;
        it->second.places -= places_;
        if (it->second.connections == 0 && it->second.places == 0) state_->by_address.erase(it);
    }
    state_->places -= places_;
    state_.reset();
}

Clients::Clients(size_t max_places, size_t max_per_address)
    : state_(std::make_shared<State>(State{max_places, max_per_address, 0, {}})) {}

// The checks run in this order: places in all, then the address's connections, then its places;
// the first one that would go over fills why. A request for 0 places skips both place checks.
// Example: with max_per_address 16, an address holding 15 connections may take 1 more (16), but
// not 2 (17 > 16).
std::optional<Clients::Hold> Clients::take(const boost::asio::ip::address &address, size_t connections, size_t places,
                                           std::string &why) {
    auto counted = counted_address(address);
    State::Count held;
    if (auto it = state_->by_address.find(counted); it != state_->by_address.end()) held = it->second;
    std::string limit = std::to_string(state_->max_per_address);
    if (places && state_->places + places > state_->max_places) {
        why = "too many clients (" + std::to_string(state_->max_places) + ")";
        return std::nullopt;
    }
    if (connections && held.connections + connections > state_->max_per_address) {
        why = "its address holds " + limit + " connections already (--max-per-address)";
        return std::nullopt;
    }
    if (places && held.places + places > state_->max_per_address) {
        why = "its address holds " + limit + " clients already (--max-per-address)";
        return std::nullopt;
    }
    // Reached only when every check passed, so operator[] creates an entry only for an address
    // that now holds something.
    auto &count = state_->by_address[counted];
    count.connections += connections;
    count.places += places;
    state_->places += places;
    Hold hold;
    hold.state_ = state_;
    hold.address_ = counted;
    hold.connections_ = connections;
    hold.places_ = places;
    return hold;
}

size_t Clients::places() const { return state_->places; }
size_t Clients::max_places() const { return state_->max_places; }
size_t Clients::max_per_address() const { return state_->max_per_address; }

boost::asio::ip::address counted_address(const boost::asio::ip::address &address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    return address;
}

}  // namespace tavlo::net
