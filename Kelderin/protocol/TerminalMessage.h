#pragma once

#include "Kelderin/base/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace kelderin {

// What travels on the terminal channel, one message per channel payload. Byte 0 is the type:
//   1 open (cols, rows: 2 bytes each) | 2 data (0...65,536 bytes) | 3 resize (cols, rows) | 4 close | 5 exited (int32)
struct TerminalMessage {
    // Viewer to host: start or re-attach the viewer's shell with this window size.
    struct Open {
        int cols = 0;
        int rows = 0;
        friend bool operator==(const Open&, const Open&) = default;
    };
    // Both ways: keystrokes, or the shell's output.
    struct Data {
        Bytes bytes;
        friend bool operator==(const Data&, const Data&) = default;
    };
    // Viewer to host: the viewer's terminal changed size.
    struct Resize {
        int cols = 0;
        int rows = 0;
        friend bool operator==(const Resize&, const Resize&) = default;
    };
    // Host to viewer: the shell ended (its wait status), could not start (-1), or is not permitted (-2).
    struct Exited {
        std::int32_t code = 0;
        friend bool operator==(const Exited&, const Exited&) = default;
    };
    // Viewer to host: end the shell.
    struct Close {
        friend bool operator==(const Close&, const Close&) = default;
    };

    // The most bytes one data message carries.
    static constexpr std::size_t maxData = 65'536;

    std::variant<Open, Data, Resize, Exited, Close> value;

    // Never fails: sizes outside 0...65535 are clamped, data beyond maxData is cut.
    Bytes encode() const;
    // Nothing for anything that does not match the layout exactly; sizes must lie in 1...1000.
    static std::optional<TerminalMessage> decode(ByteView bytes);

    friend bool operator==(const TerminalMessage&, const TerminalMessage&) = default;
};

// The most recent output of a shell, so a viewer that comes back sees the screen it left.
class ReplayBuffer {
public:
    explicit ReplayBuffer(std::size_t cap) : cap_(cap) {}

    // Keeps the last `cap` bytes of everything appended.
    void append(ByteView output);
    // The kept bytes, oldest first.
    ByteView bytes() const { return ByteView(storage_).subspan(start_); }
    std::size_t cap() const { return cap_; }
    // The kept bytes in pieces of TerminalMessage::maxData, each fitting one data message; none when empty.
    std::vector<Bytes> chunks() const;

private:
    std::size_t cap_;
    // The kept bytes are storage_[start_...]; the dead prefix is dropped once it reaches cap_, so an append
    // costs its own length (amortised) and the storage stays under twice the cap.
    Bytes storage_;
    std::size_t start_ = 0;
};

}  // namespace kelderin
