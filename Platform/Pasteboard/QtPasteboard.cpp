#include "Platform/Pasteboard/QtPasteboard.h"

#include "Platform/Pasteboard/XSelectionReader.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

namespace platform {

namespace {

QClipboard& clipboard() { return *QGuiApplication::clipboard(); }

}  // namespace

QtPasteboard::QtPasteboard() {
    connect(&clipboard(), &QClipboard::dataChanged, this, [this] { ++changeCount_; });
}

std::vector<std::string> QtPasteboard::types() const {
    std::vector<std::string> result;
    if (const QMimeData* mime = clipboard().mimeData()) {
        for (const QString& format : mime->formats()) result.push_back(format.toStdString());
    }
    return result;
}

std::optional<kelderin::Bytes> QtPasteboard::data(const std::string& type) const {
    const QMimeData* mime = clipboard().mimeData();
    const QString format = QString::fromStdString(type);
    if (!mime || !mime->hasFormat(format)) return std::nullopt;
    const QByteArray bytes = mime->data(format);
    return kelderin::Bytes(bytes.begin(), bytes.end());
}

std::optional<std::string> QtPasteboard::text() const {
    const QMimeData* mime = clipboard().mimeData();
    if (!mime || !mime->hasText()) return std::nullopt;
    return mime->text().toStdString();
}

std::optional<kelderin::Bytes> QtPasteboard::imagePNG() const {
    const QMimeData* mime = clipboard().mimeData();
    if (!mime || !mime->hasImage()) return std::nullopt;
    const QImage image = qvariant_cast<QImage>(mime->imageData());
    if (image.isNull()) return std::nullopt;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return std::nullopt;
    return kelderin::Bytes(png.begin(), png.end());
}

std::optional<Pasteboard::Copy> QtPasteboard::readCopy(std::chrono::milliseconds timeout) const {
    return XSelectionReader::read(timeout);
}

void QtPasteboard::writeText(const std::string& text, bool secret) {
    auto* mime = new QMimeData;
    mime->setText(QString::fromStdString(text));
    if (secret) mime->setData(secretHintType, secretHintValue);
    clipboard().clear();
    clipboard().setMimeData(mime);
}

bool QtPasteboard::writeImageFile(const std::filesystem::path& file) {
    const QImage image(QString::fromStdString(file.string()));
    if (image.isNull()) return false;
    clipboard().clear();
    clipboard().setImage(image);
    return true;
}

}  // namespace platform
