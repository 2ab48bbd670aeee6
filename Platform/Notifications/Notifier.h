#pragma once

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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

// Yes/no questions shown as notices with "Allow" and "Deny" that stay until answered.
class AskNotifier {
public:
    virtual ~AskNotifier() = default;
    // Shows the question. answer runs on the main thread with the user's choice, and only while owner lives;
    // a click on the notice itself or its dismissal answers nothing, and the question stays answerable until
    // it is answered or withdrawn.
    virtual void ask(QObject* owner, const std::string& id, const std::string& title, const std::string& body,
                     std::function<void(bool allow)> answer) = 0;
    // Takes down every notice of the owner's question id.
    virtual void withdraw(QObject* owner, const std::string& id) = 0;
};

// org.freedesktop.Notifications on the session bus. Where the server reads markup in bodies ("body-markup"),
// the body is escaped, so a name a peer chose shows as typed and cannot restyle or link the notice.
// Questions carry the actions "allow" and "deny" and never expire; their answers are taken only from the
// well-known name's owner, so no other bus client can answer for the user. Each notice remembers the question
// and the owner that posted it, so an answer reaches the window whose Mac asked. A question whose notice the
// server closes (the user dismissed it, or clicked it away) is shown again after reshowDelayMs: the agent on
// the Mac is still waiting, and a server has no list where a closed notice could still be answered. With no
// server nothing shows.
class DBusNotifier final : public Notifier, public AskNotifier {
public:
    static constexpr const char* appName = "Ostrel";
    static constexpr const char* allowAction = "allow";
    static constexpr const char* denyAction = "deny";
    static constexpr const char* soundName = "message-new-instant";
    // Also keeps a server that closes every notice at once from being asked in a tight loop.
    static constexpr int reshowDelayMs = 1000;

    DBusNotifier();
    ~DBusNotifier() override;

    void prepare() override;
    void post(const std::string& title, const std::string& body) override;
    void ask(QObject* owner, const std::string& id, const std::string& title, const std::string& body,
             std::function<void(bool allow)> answer) override;
    void withdraw(QObject* owner, const std::string& id) override;

    // The process's one notifier of questions, made at the first call on the main thread and never destroyed.
    static std::shared_ptr<DBusNotifier> shared();

    // &, < and > as entities.
    static std::string escapeMarkup(const std::string& text);

    // From the server's signals.
    void actionInvoked(std::uint32_t serverId, const std::string& action);
    void notificationClosed(std::uint32_t serverId);

private:
    // question: the key of an open question, or 0 for a plain notice.
    void send(const std::string& title, const std::string& body, std::uint64_t question);

    enum class Markup { unknown, asking, yes, no };
    Markup markup_ = Markup::unknown;
    bool sound_ = false;
    struct Pending {
        std::string title, body;
        std::uint64_t question = 0;
    };
    std::vector<Pending> waiting_;  // notices posted while the capabilities were being asked
    struct Question {
        QPointer<QObject> owner;
        std::string id;
        std::function<void(bool)> answer;
        std::optional<std::uint32_t> serverId;  // once the server has answered Notify
        std::string title, body;                // to show it again
    };
    using Questions = std::map<std::uint64_t, Question>;
    // The open question the server shows as serverId, or end(); one whose owner is gone is dropped on the way.
    Questions::iterator questionShownAs(std::uint32_t serverId);
    Questions questions_;
    std::uint64_t nextQuestion_ = 1;
    std::unique_ptr<QObject> listener_;  // receives the server's signals
    QObject context_;                    // owns the pending calls, so no answer outlives the notifier
};

// Records every notice.
class FakeNotifier final : public Notifier, public AskNotifier {
public:
    struct Notice {
        std::string title, body;
    };
    struct Question {
        QPointer<QObject> owner;
        std::string id, title, body;
        std::function<void(bool)> answer;
    };
    void prepare() override { ++prepared; }
    void post(const std::string& title, const std::string& body) override { notices.push_back({title, body}); }
    void ask(QObject* owner, const std::string& id, const std::string& title, const std::string& body,
             std::function<void(bool allow)> answer) override {
        questions.push_back({owner, id, title, body, std::move(answer)});
    }
    void withdraw(QObject* owner, const std::string& id) override {
        std::erase_if(questions, [&](const Question& q) { return q.owner == owner && q.id == id; });
        withdrawn.push_back(id);
    }
    // Presses a button of the question at index, as the server would report it.
    void press(std::size_t index, bool allow) {
        const auto question = questions.at(index);
        if (question.owner) question.answer(allow);
    }

    int prepared = 0;
    std::vector<Notice> notices;
    std::vector<Question> questions;
    std::vector<std::string> withdrawn;
};

}  // namespace platform
