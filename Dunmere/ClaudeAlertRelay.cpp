#include "Dunmere/ClaudeAlertRelay.h"

#include "Kelderin/base/Json.h"
#include "Kelderin/base/Unicode.h"
#include "Kelderin/security/SessionPolicy.h"

#include <QStandardPaths>

#include <algorithm>
#include <charconv>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace dunmere {
namespace {

using kelderin::RemoteMessage;

// One line of the events file: all four keys required, others ignored.
struct Rec {
    double ts;
    std::string kind;
    std::string project;
    std::string message;
};

// The agent's texts are shown on the phone like any other text that comes from outside: no control, format or
// direction characters.
std::string shown(std::string_view text) { return kelderin::SessionPolicy::cleanText(text, text.size()); }

std::optional<Rec> decodeRec(std::string_view line) {
    // Checked a line at a time: one bad byte costs its own line, not every record around it.
    if (!kelderin::Unicode::isValidUTF8(line)) return std::nullopt;
    try {
        const kelderin::Json::Value value = kelderin::Json::parse(line);
        const kelderin::Json::ObjectReader object(value);
        return Rec{object.get<double>("ts"), object.get<std::string>("kind"), shown(object.get<std::string>("project")),
                   shown(object.get<std::string>("message"))};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The file's last tailBytes, or nothing when it cannot be read. Only a regular file is read: a pipe or device
// put in its place would block the main thread.
std::optional<std::string> readTail(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    const off_t end = ::lseek(fd, 0, SEEK_END);
    const off_t size = end < 0 ? 0 : end;
    const off_t start = size >= off_t(ClaudeAlertRelay::tailBytes) ? size - off_t(ClaudeAlertRelay::tailBytes) : 0;
    ::lseek(fd, start, SEEK_SET);
    // The file may grow while it is read: never more than the tail's worth.
    std::string bytes(ClaudeAlertRelay::tailBytes, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        filled += std::size_t(n);
    }
    ::close(fd);
    bytes.resize(filled);
    return bytes;
}

}  // namespace

ClaudeAlertRelay::ClaudeAlertRelay(std::filesystem::path eventsFile, kelderin::Queue& queue,
                                   const kelderin::Clock& clock)
    : seen(clock.now()),
      eventsFile_(std::move(eventsFile)),
      queue_(queue),
      self_(std::make_shared<ClaudeAlertRelay*>(this)) {}

ClaudeAlertRelay::~ClaudeAlertRelay() {
    *self_ = nullptr;
    if (timer_) timer_->cancel();
}

std::filesystem::path ClaudeAlertRelay::defaultEventsFile() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return std::filesystem::path(data.toStdString()) / "ClaudeAlerts" / "events.jsonl";
}

void ClaudeAlertRelay::start() {
    if (timer_) return;
    schedule();
}

void ClaudeAlertRelay::schedule() {
    timer_ = queue_.postAfter(pollInterval, [weak = std::weak_ptr(self_)] {
        const auto self = weak.lock();
        if (!self || !*self) return;
        (*self)->poll();
        (*self)->schedule();
    });
}

void ClaudeAlertRelay::poll() {
    if (!isAuthorized || !isAuthorized()) return;
    const std::optional<std::string> bytes = readTail(eventsFile_);
    if (!bytes) return;

    std::vector<Rec> fresh;
    std::string_view text = *bytes;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty()) continue;
        // A first line cut by the tail window does not decode and is skipped like any damaged line.
        if (std::optional<Rec> rec = decodeRec(line); rec && rec->ts > seen) fresh.push_back(std::move(*rec));
    }
    if (fresh.empty()) return;

    const std::size_t first = fresh.size() > maxPerPoll ? fresh.size() - maxPerPoll : 0;
    for (std::size_t i = first; i < fresh.size(); ++i) {
        const Rec& rec = fresh[i];
        if (!send) continue;
        if (rec.kind == "finished") {
            send(RemoteMessage::Alert{"claude", rec.kind, "Claude finished \u00B7 " + rec.project, rec.message});
        } else {
            std::string id = askID(rec.ts, rec.project);
            std::erase(openQuestions_, id);
            openQuestions_.push_back(id);
            if (openQuestions_.size() > maxOpenQuestions) openQuestions_.pop_front();
            send(RemoteMessage::AgentAsk{std::move(id), "Claude needs you \u00B7 " + rec.project, rec.message});
        }
    }
    // The last fresh record in file order, not the largest time stamp.
    seen = fresh.back().ts;
}

std::string ClaudeAlertRelay::projectOf(const std::string& id) {
    const std::size_t bar = id.find('|');
    if (bar == std::string::npos) return id;
    std::string after = id.substr(bar + 1);
    return after.empty() ? id.substr(0, bar) : after;
}

void ClaudeAlertRelay::beginSession(double now) {
    seen = now;
    openQuestions_.clear();
}

bool ClaudeAlertRelay::takeQuestion(const std::string& id) {
    const auto found = std::find(openQuestions_.begin(), openQuestions_.end(), id);
    if (found == openQuestions_.end()) return false;
    openQuestions_.erase(found);
    return true;
}

std::string ClaudeAlertRelay::askID(double ts, const std::string& project) {
    char buffer[400];  // the longest fixed-notation double fits
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, ts, std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text + "|" + project;
}

}  // namespace dunmere
