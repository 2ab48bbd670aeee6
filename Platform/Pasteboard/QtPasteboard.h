#pragma once

#include "Platform/Pasteboard/Pasteboard.h"

#include <QObject>

namespace platform {

// The desktop clipboard through QClipboard (needs a QGuiApplication). X11 has no change count: one is kept here,
// raised by every dataChanged, which Qt emits at once for our own writes too, so after a write the count already
// includes it.
class QtPasteboard final : public QObject, public Pasteboard {
    Q_OBJECT
public:
    QtPasteboard();

    std::int64_t changeCount() const override { return changeCount_; }
    std::vector<std::string> types() const override;
    std::optional<kelderin::Bytes> data(const std::string& type) const override;
    std::optional<std::string> text() const override;
    std::optional<kelderin::Bytes> imagePNG() const override;
    void writeText(const std::string& text, bool secret) override;
    bool writeImageFile(const std::filesystem::path& file) override;
    // Over an X connection of its own (XSelectionReader), never through QClipboard, which belongs to the main
    // thread and waits there for the owner.
    std::optional<Copy> readCopy(std::chrono::milliseconds timeout) const override;

private:
    std::int64_t changeCount_ = 0;
};

}  // namespace platform
