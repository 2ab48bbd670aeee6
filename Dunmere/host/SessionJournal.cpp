#include "Dunmere/host/SessionJournal.h"

#include "Dunmere/host/LocalTime.h"
#include "Kelderin/base/Json.h"
#include "Kelderin/channels/FileDescriptor.h"

#include <QDateTime>
#include <QStandardPaths>
#include <QStringDecoder>

#include <cerrno>
#include <regex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dunmere {

namespace {

// A file that grew far past rotation by other hands is read from its tail only, so memory stays bounded.
constexpr off_t maxRead = 4 << 20;

std::string isoText(double unixSeconds) {
    const auto seconds = static_cast<qint64>(std::floor(unixSeconds));
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate).toStdString();
}

std::optional<std::string> readTail(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<std::string> text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        const off_t start = info.st_size > maxRead ? info.st_size - maxRead : 0;
        std::string buffer(static_cast<std::size_t>(info.st_size - start), '\0');
        std::size_t done = 0;
        while (done < buffer.size()) {
            const ssize_t got = ::pread(fd, buffer.data() + done, buffer.size() - done, start + off_t(done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        buffer.resize(done);
        // A tail begins mid-line: its first piece is not a whole record.
        if (start > 0) {
            const auto newline = buffer.find('\n');
            buffer.erase(0, newline == std::string::npos ? buffer.size() : newline + 1);
        }
        text = std::move(buffer);
    }
    ::close(fd);
    return text;
}

bool isUtf8(const std::string& text) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    (void)QString(decoder.decode(QByteArrayView(text.data(), qsizetype(text.size()))));
    return !decoder.hasError();
}

// A full internet date-time (date, time and zone, as the journal writes them); Qt alone also takes a bare date
// or a time without a zone, which would show a line at a time nobody logged it.
bool isInternetDateTime(const std::string& text) {
    static const std::regex form(R"(\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2}))");
    return std::regex_match(text, form);
}

std::optional<std::string> displayLine(std::string_view piece) {
    kelderin::Json::Value record;
    try {
        record = kelderin::Json::parse(piece);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!record.is_object()) return std::nullopt;
    for (const auto& member : record) {
        if (!member.is_string()) return std::nullopt;
    }
    const auto ts = record.find("ts");
    const auto event = record.find("event");
    if (ts == record.end() || event == record.end()) return std::nullopt;
    const std::string raw = ts->get<std::string>();
    const QDateTime when = isInternetDateTime(raw) ? QDateTime::fromString(QString::fromStdString(raw), Qt::ISODateWithMs)
                                                   : QDateTime();
    const std::string prefix =
        when.isValid() ? LocalTime::dateAndTime(double(when.toSecsSinceEpoch())) : raw;
    return prefix + "  " + event->get<std::string>();
}

}  // namespace

std::filesystem::path SessionJournal::defaultFolder() {
    const QString state = QString::fromLocal8Bit(qgetenv("XDG_STATE_HOME"));
    // Relative paths are not allowed in XDG variables: such a value is ignored.
    const std::filesystem::path base = !state.isEmpty() && state.startsWith('/')
                                           ? std::filesystem::path(state.toStdString())
                                           : std::filesystem::path(QStandardPaths::writableLocation(
                                                                       QStandardPaths::HomeLocation)
                                                                       .toStdString()) /
                                                 ".local" / "state";
    return base / folderName;
}

SessionJournal::SessionJournal(std::filesystem::path folder) : url_(folder / fileName) {
    kelderin::createPrivateFolders(folder);
}

void SessionJournal::rotateIfNeeded() {
    struct stat info {};
    if (::stat(url_.c_str(), &info) != 0) return;
    if (std::uintmax_t(info.st_size) <= rotateAbove) return;
    const auto rotated = url_.parent_path() / rotatedName;
    // rename replaces the earlier rotated file in one step.
    ::rename(url_.c_str(), rotated.c_str());
}

void SessionJournal::append(const std::string& event, double unixSeconds) {
    std::string line;
    try {
        line = kelderin::Json::Value{{"ts", isoText(unixSeconds)}, {"event", event}}.dump(
            -1, ' ', false, kelderin::Json::Value::error_handler_t::replace);
    } catch (const std::exception&) {
        return;
    }
    line += '\n';
    rotateIfNeeded();
    const int fd = ::open(url_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // One write per line: O_APPEND puts it whole at the end.
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

std::vector<std::string> SessionJournal::recent(std::size_t n) const {
    const auto text = readTail(url_);
    if (!text || !isUtf8(*text)) return {};
    std::vector<std::string_view> pieces;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        const auto piece = rest.substr(0, newline);
        if (!piece.empty()) pieces.push_back(piece);
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }
    const std::size_t first = pieces.size() > n ? pieces.size() - n : 0;
    std::vector<std::string> lines;
    for (std::size_t i = first; i < pieces.size(); ++i) {
        if (auto line = displayLine(pieces[i])) lines.push_back(std::move(*line));
    }
    return lines;
}

}  // namespace dunmere
