#include "Dunmere/ui/Symbols.h"

#include <QFile>
#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPixmapCache>
#include <QSvgRenderer>
#include <QWidget>

#include <map>
#include <string>

namespace dunmere {

namespace {

// Freedesktop icon names with the same meaning as one of our symbols.
const std::map<std::string_view, const char*>& themeNames() {
    static const std::map<std::string_view, const char*> names{
        {"display", "video-display"},
        {"house.fill", "go-home"},
        {"iphone", "phone"},
        {"gearshape", "preferences-system"},
        {"questionmark.circle", "help-contents"},
        {"magnifyingglass", "edit-find"},
        {"envelope", "mail-message-new"},
        {"exclamationmark.triangle.fill", "dialog-warning"},
        {"info.circle.fill", "dialog-information"},
        {"wifi", "network-wireless"},
    };
    return names;
}

QString resourcePath(std::string_view symbol) {
    return ":/symbols/" + QString::fromUtf8(symbol.data(), static_cast<int>(symbol.size())) + ".svg";
}

// The SVG text of a symbol, read once; empty when we have no picture for it.
const QByteArray& pictureSource(std::string_view symbol) {
    static std::map<std::string, QByteArray, std::less<>> read;
    auto found = read.find(symbol);
    if (found == read.end()) {
        QFile file(resourcePath(symbol));
        QByteArray source;
        if (file.open(QIODevice::ReadOnly)) source = file.readAll();
        found = read.emplace(std::string(symbol), std::move(source)).first;
    }
    return found->second;
}

// Draws a symbol's picture at whatever size is asked, its strokes and fills in one colour; a disabled icon
// takes the palette's disabled text colour.
class SymbolEngine final : public QIconEngine {
public:
    SymbolEngine(std::string symbol, QColor colour) : symbol_(std::move(symbol)), colour_(colour) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(rect, render(rect.size() * ratio, mode, state));
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return render(size, mode, state);
    }

    QIconEngine* clone() const override { return new SymbolEngine(symbol_, colour_); }
    QString key() const override { return QStringLiteral("ostrel-symbol"); }
    QString iconName() override { return QString::fromStdString(symbol_); }
    bool isNull() override { return pictureSource(symbol_).isEmpty(); }

private:
    QColor colourFor(QIcon::Mode mode) const {
        const QPalette palette = QGuiApplication::palette();
        if (mode == QIcon::Disabled) return palette.color(QPalette::Disabled, QPalette::WindowText);
        return colour_.isValid() ? colour_ : palette.color(QPalette::Active, QPalette::WindowText);
    }

    QPixmap render(const QSize& size, QIcon::Mode mode, QIcon::State) const {
        if (size.isEmpty()) return {};
        const QColor colour = colourFor(mode);
        const QString key = QStringLiteral("ostrel-symbol:%1:%2:%3x%4")
                                .arg(QString::fromStdString(symbol_), colour.name(QColor::HexArgb))
                                .arg(size.width())
                                .arg(size.height());
        QPixmap pixmap;
        if (QPixmapCache::find(key, &pixmap)) return pixmap;
        pixmap = QPixmap(size);
        pixmap.fill(Qt::transparent);
        QByteArray source = pictureSource(symbol_);
        source.replace("currentColor", colour.name(QColor::HexRgb).toLatin1());
        QSvgRenderer renderer(source);
        QPainter painter(&pixmap);
        painter.setOpacity(colour.alphaF());
        // Square pictures, centred in whatever rectangle is asked.
        const int side = std::min(size.width(), size.height());
        renderer.render(&painter, QRectF((size.width() - side) / 2.0, (size.height() - side) / 2.0, side, side));
        painter.end();
        QPixmapCache::insert(key, pixmap);
        return pixmap;
    }

    std::string symbol_;
    QColor colour_;
};

}  // namespace

bool hasSymbolPicture(std::string_view symbol) { return !pictureSource(symbol).isEmpty(); }

QIcon ownSymbolIcon(std::string_view symbol, const QColor& colour) {
    if (!hasSymbolPicture(symbol)) return {};
    return QIcon(new SymbolEngine(std::string(symbol), colour));
}

QIcon symbolIcon(std::string_view symbol, const QColor& colour) {
    const auto found = themeNames().find(symbol);
    if (!colour.isValid() && found != themeNames().end()) {
        return QIcon::fromTheme(found->second, ownSymbolIcon(symbol));
    }
    return ownSymbolIcon(symbol, colour);
}

void setSymbol(QWidget* widget, std::string_view symbol) {
    widget->setProperty("symbol", QString::fromUtf8(symbol.data(), static_cast<int>(symbol.size())));
}

QColor paletteColour(HostPage::Colour colour) {
    switch (colour) {
    case HostPage::Colour::ok: return QColor(0x34, 0xC7, 0x59);
    case HostPage::Colour::accent: return QColor(0x00, 0x7A, 0xFF);
    case HostPage::Colour::awake: return QColor(0xAF, 0x52, 0xDE);
    case HostPage::Colour::problem: return QColor(0xFF, 0x95, 0x00);
    case HostPage::Colour::idle: return QColor(0x8E, 0x8E, 0x93);
    }
    return {};
}

}  // namespace dunmere
