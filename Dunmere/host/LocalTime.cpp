#include "Dunmere/host/LocalTime.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

namespace dunmere::LocalTime {

namespace {

// The locale's long time format shows seconds; the zone it may add ("t", "tttt") is left out.
QString timeFormatWithSeconds(const QLocale& locale) {
    static const QRegularExpression zone(QStringLiteral("\\s*\\(?t+\\)?"));
    QString format = locale.timeFormat(QLocale::LongFormat);
    format.remove(zone);
    return format.trimmed();
}

QDateTime local(double unixSeconds) {
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(unixSeconds * 1000.0), Qt::LocalTime);
}

}  // namespace

std::string timeOfDay(double unixSeconds) {
    const QLocale locale = QLocale::system();
    return locale.toString(local(unixSeconds).time(), timeFormatWithSeconds(locale)).toStdString();
}

std::string dateAndTime(double unixSeconds) {
    const QLocale locale = QLocale::system();
    const QDateTime when = local(unixSeconds);
    return (locale.toString(when.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
            locale.toString(when.time(), timeFormatWithSeconds(locale)))
        .toStdString();
}

}  // namespace dunmere::LocalTime
