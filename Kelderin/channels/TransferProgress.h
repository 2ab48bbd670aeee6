#pragma once

#include "Kelderin/base/UUID.h"

#include <cstdint>
#include <string>
#include <utility>

namespace kelderin {

// The progress row of one transfer, produced by both ends and shown by the files panel.
struct TransferProgress {
    struct State {
        enum class Kind { waiting, sending, done, failed };
        Kind kind = Kind::waiting;
        std::string text;  // what the user is shown for `failed`; empty otherwise

        static State waiting() { return {Kind::waiting, {}}; }
        static State sending() { return {Kind::sending, {}}; }
        static State done() { return {Kind::done, {}}; }
        static State failed(std::string text) { return {Kind::failed, std::move(text)}; }

        bool isFinished() const { return kind == Kind::done || kind == Kind::failed; }
        bool operator==(const State&) const = default;
    };

    UUID id;
    std::string name;
    std::int64_t size = 0;
    std::int64_t bytesDone = 0;  // verified bytes
    bool outgoing = false;
    State state;

    // The row's status line: "Waiting for connection", "4.2 MB of 20.9 GB", "Sent"/"Saved", or the
    // failure text.
    std::string detail() const;
    // bytesDone / size; for an empty file 1 when done, else 0.
    double fraction() const;

    bool operator==(const TransferProgress&) const = default;
};

// A byte count in decimal units as a file manager shows it: "1 byte", "999 bytes", "1.0 kB", "4.2 MB".
std::string byteCountText(std::int64_t bytes);

}  // namespace kelderin
