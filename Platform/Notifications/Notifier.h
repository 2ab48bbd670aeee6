#pragma once

#include <QObject>

#include <string>
#include <vector>

namespace platform {

// Posts user notifications. Nothing waits for the notification server; a notice it refuses is dropped.
class Notifier {
public:
    virtual ~Notifier() = default;
    // Asks the server what it supports, ahead of the first notice. Linux has no permission to ask for.
    virtual void prepare() = 0;
    // Shows a notice at once, with no sound, actions or category.
    virtual void post(const std::string& title, const std::string& body) = 0;
};

// org.freedesktop.Notifications on the session bus. Where the server reads markup in bodies ("body-markup"),
// the body is escaped, so a name a peer chose shows as typed and cannot restyle or link the notice.
class DBusNotifier final : public Notifier {
public:
    static constexpr const char* appName = "Ostrel";

    void prepare() override;
    void post(const std::string& title, const std::string& body) override;

    // &, < and > as entities.
    static std::string escapeMarkup(const std::string& text);

private:
    void send(const std::string& title, const std::string& body);

    enum class Markup { unknown, asking, yes, no };
    Markup markup_ = Markup::unknown;
    struct Pending {
        std::string title, body;
    };
    std::vector<Pending> waiting_;  // notices posted while the capabilities were being asked
    QObject context_;               // owns the pending question, so no answer outlives the notifier
};

// Records every notice.
class FakeNotifier final : public Notifier {
public:
    struct Notice {
        std::string title, body;
    };
    void prepare() override { ++prepared; }
    void post(const std::string& title, const std::string& body) override { notices.push_back({title, body}); }

    int prepared = 0;
    std::vector<Notice> notices;
};

}  // namespace platform
