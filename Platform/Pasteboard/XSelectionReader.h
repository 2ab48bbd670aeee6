#pragma once

#include "Platform/Pasteboard/Pasteboard.h"

#include <chrono>
#include <cstddef>
#include <optional>

namespace platform {

// Reads the X CLIPBOARD selection over a connection of its own to the display in $DISPLAY, so that any thread
// may read it while the main thread goes on: the selection's owner is another program, which answers when it
// likes, or never when it is stopped or hung. Every wait is bounded by one deadline for the whole read.
class XSelectionReader {
public:
    // Data of one type larger than this is left unread.
    static constexpr std::size_t maxBytes = 20'971'520;

    // The copy on the clipboard (an empty one when nobody owns it); none when the display cannot be reached
    // or the owner did not answer before the time-out.
    static std::optional<Pasteboard::Copy> read(std::chrono::milliseconds timeout);
};

}  // namespace platform
