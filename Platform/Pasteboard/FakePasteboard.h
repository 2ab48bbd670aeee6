#pragma once

#include "Platform/Pasteboard/Pasteboard.h"

#include <map>

namespace platform {

// An in-process clipboard for tests: contents by MIME type, a change count that every write raises, and a way
// for the test to copy as another program would.
class FakePasteboard final : public Pasteboard {
public:
    std::int64_t changeCount() const override { return changeCount_; }
    std::vector<std::string> types() const override;
    std::optional<kelderin::Bytes> data(const std::string& type) const override;
    std::optional<std::string> text() const override;
    std::optional<kelderin::Bytes> imagePNG() const override;
    void writeText(const std::string& text, bool secret = false) override;
    bool writeImageFile(const std::filesystem::path& file) override;

    // What another program copies: every type at once.
    void copy(std::map<std::string, kelderin::Bytes> contents);
    void copyText(const std::string& text) { copy({{"text/plain", kelderin::Bytes(text.begin(), text.end())}}); }

private:
    std::map<std::string, kelderin::Bytes> contents_;
    std::int64_t changeCount_ = 0;
};

}  // namespace platform
