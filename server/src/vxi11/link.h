// One VXI-11 link without sockets: a SCPI session of its own (error queue,
// status registers, slot) with the message exchange of device_write and
// device_read on top, its status byte and its service request.
#pragma once

#include "instrument/scheduler.h"
#include "scpi/session.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo::vxi11 {

// The protocol's error codes (Device_ErrorCode).
enum ErrorCode : long {
    kNoError = 0,
    kSyntaxError = 1,
    kDeviceNotAccessible = 3,
    kInvalidLink = 4,
    kParameterError = 5,
    kChannelNotEstablished = 6,
    kOperationNotSupported = 8,
    kOutOfResources = 9,
    kDeviceLocked = 11,
    kNoLockHeld = 12,
    kIoTimeout = 15,
    kIoError = 17,
    kInvalidAddress = 21,
    kAbort = 23,
    kChannelAlreadyEstablished = 29,
};

// Device_Flags bits and device_read's reason bits.
inline constexpr long kFlagWaitLock = 0x01;
inline constexpr long kFlagEnd = 0x08;
inline constexpr long kFlagTermCharSet = 0x80;
inline constexpr long kReasonRequestCount = 0x01;
inline constexpr long kReasonTermChar = 0x02;
inline constexpr long kReasonEnd = 0x04;

// The largest device_write create_link announces (maxRecvSize): a longer one fails with kParameterError.
inline constexpr size_t kMaxRecvSize = 64 * 1024;

// The status byte's message-available bit, which a link adds to the session's.
inline constexpr uint8_t kMav = 0x10;

class Link {
public:
    // id: the link's number, also its owner number for the device lock; peer: the client's address.
    Link(server::Instrument &instrument, long id, std::string peer);

    long id() const { return id_; }
    const std::string &peer() const { return peer_; }
    // Who the instrument sees behind the link's calls.
    const server::Client &client() const { return client_; }

    // device_write's data: commands run as their lines complete, and a command left open runs at END; each
    // command takes its turn at the instrument beside every other client's. done() once the last has run (at
    // once when none is complete) with "", or with the text of an exception a command threw (nothing more of
    // the write runs; the link is not fit to go on). A link destroyed meanwhile runs nothing more and never
    // calls done. One write at a time.
    using WriteDone = std::function<void(const std::string &failure)>;
    void write(std::string_view data, bool end, WriteDone done);
    // A write's commands are running.
    bool writing() const { return bool(done_); }
    // Whether the instrument refused a command of the last write because another link holds the lock (the lock
    // guards settings: queries and switching off ran).
    bool refused_for_lock() const { return refused_for_lock_; }

    bool has_output() const { return !output_.empty(); }
    // device_read: at most request_size bytes of the pending output, up to the end of one reply (END), or up to and
    // including term when given (CHR). Call only with output pending.
    struct ReadResult {
        long reason = 0;
        std::string data;
    };
    ReadResult read(size_t request_size, std::optional<char> term);

    // The session's status byte with message available (bit 4) and the master summary (bit 6) over both.
    uint8_t status_byte() const;
    // device_clear: input, output and error state as *CLS leaves them; the enable registers stay.
    void clear();
    // device_trigger: as *TRG.
    void trigger() { session_.trigger(); }

    // The service request: enabled by device_enable_srq with the client's handle.
    bool srq_enabled = false;
    std::string srq_handle;
    // True once each time the master summary bit has risen since the last call.
    bool srq_rose();

private:
    // Takes the write's bytes up to the next complete line, then queues its next command's turn or ends the
    // write.
    void proceed();
    void finish(const std::string &failure);

    long id_;
    std::string peer_;
    server::Client client_;
    scpi::Session session_;
    std::string output_;
    bool mss_ = false;
    // The write under way: its bytes not yet taken by the session, END, whom to tell.
    std::string input_;
    size_t taken_ = 0;
    bool end_ = false;
    WriteDone done_;
    uint64_t refusals_at_write_ = 0;  // the session's lock refusals when the write began
    bool refused_for_lock_ = false;
    server::Scheduler::Queue turns_;  // its commands' turns, which hold the link: they end with it
};

}  // namespace tavlo::vxi11
