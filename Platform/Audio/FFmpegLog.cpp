#include "Platform/Audio/FFmpegLog.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QLoggingCategory>

#include <cstdarg>
#include <cstdio>

Q_LOGGING_CATEGORY(lcFFmpeg, "ostrel.ffmpeg")

namespace platform {

FFmpegLog::FFmpegLog(const kelderin::Clock& clock, Sink sink) : clock_(clock), sink_(std::move(sink)) {}

void FFmpegLog::log(int level, std::string_view line) {
    if (level > AV_LOG_WARNING) return;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) return;
    std::string held;
    std::string text;
    {
        const std::lock_guard lock(mutex_);
        const double now = clock_.monotonic();
        if (!started_ || now - windowStart_ >= window) {
            if (heldBack_ > 0) held = std::to_string(heldBack_) + " more FFmpeg messages were held back";
            started_ = true;
            windowStart_ = now;
            written_ = 0;
            heldBack_ = 0;
        }
        if (written_ < burst) {
            ++written_;
            text = line;
        } else {
            ++heldBack_;
        }
    }
    // The sink runs outside the lock: it may be slow, and may log in turn.
    if (!held.empty()) sink_(held);
    if (!text.empty()) sink_(text);
}

namespace {

void callback(void* context, int level, const char* format, va_list arguments) {
    static FFmpegLog log(kelderin::Clock::system(), [](const std::string& line) { qCWarning(lcFFmpeg, "%s", line.c_str()); });
    if (level > AV_LOG_WARNING) return;
    // The library's own prefix ("[aac @ 0x...]"), once per line it starts.
    thread_local int printPrefix = 1;
    char line[1024];
    va_list copy;
    va_copy(copy, arguments);
    av_log_format_line2(context, level, format, copy, line, sizeof line, &printPrefix);
    va_end(copy);
    log.log(level, line);
}

}  // namespace

void FFmpegLog::install() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_WARNING);
        av_log_set_callback(callback);
    });
}

}  // namespace platform
