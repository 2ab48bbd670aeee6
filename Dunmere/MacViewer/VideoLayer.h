#pragma once

#include <QImage>
#include <QObject>

namespace dunmere {

// Where decoded pictures land for a view to paint: the newest one, nothing queued, no clock.
class VideoLayer : public QObject {
    Q_OBJECT
public:
    const QImage& image() const { return image_; }
    bool hasImage() const { return !image_.isNull(); }

    void show(const QImage& image) {
        image_ = image;  // shared, not copied
        Q_EMIT imageChanged();
    }
    void clear() {
        if (image_.isNull()) return;
        image_ = QImage();
        Q_EMIT imageChanged();
    }

Q_SIGNALS:
    void imageChanged();

private:
    QImage image_;
};

}  // namespace dunmere
