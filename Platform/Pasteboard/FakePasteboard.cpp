#include "Platform/Pasteboard/FakePasteboard.h"

#include <QBuffer>
#include <QImage>

namespace platform {

std::vector<std::string> FakePasteboard::types() const {
    std::vector<std::string> result;
    for (const auto& [type, bytes] : contents_) result.push_back(type);
    return result;
}

std::optional<kelderin::Bytes> FakePasteboard::data(const std::string& type) const {
    const auto found = contents_.find(type);
    if (found == contents_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> FakePasteboard::text() const {
    const auto bytes = data("text/plain");
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

std::optional<kelderin::Bytes> FakePasteboard::imagePNG() const { return data("image/png"); }

void FakePasteboard::writeText(const std::string& text, bool secret) {
    std::map<std::string, kelderin::Bytes> contents{{"text/plain", kelderin::Bytes(text.begin(), text.end())}};
    if (secret) {
        const std::string_view hint = secretHintValue;
        contents[secretHintType] = kelderin::Bytes(hint.begin(), hint.end());
    }
    copy(std::move(contents));
}

bool FakePasteboard::writeImageFile(const std::filesystem::path& file) {
    const QImage image(QString::fromStdString(file.string()));
    if (image.isNull()) return false;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    copy({{"image/png", kelderin::Bytes(png.begin(), png.end())}});
    return true;
}

void FakePasteboard::copy(std::map<std::string, kelderin::Bytes> contents) {
    contents_ = std::move(contents);
    ++changeCount_;
}

}  // namespace platform
