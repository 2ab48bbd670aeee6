#pragma once

#include "Kelderin/base/Bytes.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The desktop's clipboard as the host and the viewer share it with the peer. A change count goes up with every
// change, ours included, so a poller can tell a new copy from one it has seen. QtPasteboard is the real one;
// FakePasteboard serves tests.
class Pasteboard {
public:
    // The hint password managers set on what they copy (and we set on one-time secrets), so that clipboard
    // managers and our own watcher leave it alone.
    static constexpr const char* secretHintType = "x-kde-passwordManagerHint";
    static constexpr const char* secretHintValue = "secret";

    // What a copy holds, as the watcher sends it.
    struct Copy {
        bool concealed = false;
        std::optional<std::string> text;
        std::optional<kelderin::Bytes> png;  // read only when there is no text
        friend bool operator==(const Copy&, const Copy&) = default;
    };

    virtual ~Pasteboard() = default;

    virtual std::int64_t changeCount() const = 0;
    // The MIME types on offer.
    virtual std::vector<std::string> types() const = 0;
    virtual std::optional<kelderin::Bytes> data(const std::string& type) const = 0;
    // Plain text, when there is any.
    virtual std::optional<std::string> text() const = 0;
    // The image as PNG, when there is one.
    virtual std::optional<kelderin::Bytes> imagePNG() const = 0;

    // Replaces the contents with plain text; secret marks it for clipboard managers not to keep.
    virtual void writeText(const std::string& text, bool secret = false) = 0;
    // Replaces the contents with the image in the file; false (contents unchanged) when it is not a readable image.
    virtual bool writeImageFile(const std::filesystem::path& file) = 0;

    // Whether what is on offer must never leave this computer: marked secret, concealed or transient.
    bool isConcealed() const;

    // The current copy, read for a thread other than the main one: the copy's owner may take as long as it likes
    // to answer, so this gives up after `timeout` with none. This default reads through the calls above and
    // suits a clipboard that lives in this process.
    virtual std::optional<Copy> readCopy(std::chrono::milliseconds timeout) const;
};

}  // namespace platform
