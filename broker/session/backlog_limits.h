// What pages can make the broker hold, and the tally that keeps the total.
//
// A page that sends without reading would otherwise make the broker keep
// every reply it earns. So each connection's next message is handled at once
// only while its unsent replies are within a small budget; past it, the
// page's messages wait, in order, and are handled as its replies drain. The
// messages that wait are bounded too, and so is the sum over all
// connections: a page past those bounds is closed. Replies that make no
// progress at all for kDrainSeconds end their connection.
//
// The broker keeps reading while a page's messages wait rather than pausing
// the socket: pausing a connection's reads inside its receive callback makes
// libwebsockets 4.1.6 spin on the data it has buffered for the connection.
#pragma once

#include <cstddef>

struct BacklogLimits {
    // A text message is gathered up to this many bytes (the protocol's
    // receive buffer); a longer one is handled in pieces of this size.
    static constexpr std::size_t kTextMessageBytes = 50000;
    // A connection's unsent replies up to which its next message is handled at once.
    static constexpr std::size_t kReplyMessages = 64;
    static constexpr std::size_t kReplyBytes = 1024 * 1024;
    // Its messages that may wait for those replies to drain.
    static constexpr std::size_t kWaitingMessages = 16384;
    static constexpr std::size_t kWaitingBytes = 1024 * 1024;
    // Unsent replies and waiting messages of all connections together. Past
    // this, a connection with unsent replies handles nothing new, and one
    // whose waiting messages pass kWaitingBytesOverTotal is closed.
    static constexpr std::size_t kTotalBytes = 32 * 1024 * 1024;
    static constexpr std::size_t kWaitingBytesOverTotal = 64 * 1024;
    // Replies that make no progress for this long end their connection.
    static constexpr int kDrainSeconds = 30;
};

// Bytes held for all connections together. Service thread only.
class ByteTally {
public:
    void Add(std::size_t bytes) { bytes_ += bytes; }
    void Remove(std::size_t bytes) { bytes_ -= bytes; }
    std::size_t bytes() const { return bytes_; }

private:
    std::size_t bytes_ = 0;
};

// The bytes one queue holds, counted into a ByteTally too once it has one;
// the owner clears it before it goes.
class CountedBytes {
public:
    void CountInto(ByteTally* tally) {
        if (tally_ != nullptr) tally_->Remove(bytes_);
        tally_ = tally;
        if (tally_ != nullptr) tally_->Add(bytes_);
    }
    void Add(std::size_t bytes) {
        bytes_ += bytes;
        if (tally_ != nullptr) tally_->Add(bytes);
    }
    void Remove(std::size_t bytes) {
        bytes_ -= bytes;
        if (tally_ != nullptr) tally_->Remove(bytes);
    }
    void Clear() { Remove(bytes_); }
    std::size_t value() const { return bytes_; }

private:
    std::size_t bytes_ = 0;
    ByteTally* tally_ = nullptr;
};
