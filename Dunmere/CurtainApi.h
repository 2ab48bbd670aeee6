#pragma once

#include <functional>
#include <string>

namespace dunmere {

// The screen curtain as the host drives it: the room sees black and local input stops while a phone controls
// the computer. Confined to the main thread. NoCurtain stands in where no display can be curtained.
class CurtainApi {
public:
    virtual ~CurtainApi() = default;
    // Puts the curtain up; nothing while it is up.
    virtual void show() = 0;
    // Takes it down; safe when it is down.
    virtual void hide() = 0;
    virtual bool isShown() const = 0;
    // The peer was heard from now: keeps the watchdog from giving local input back.
    virtual void touch() = 0;
    // Called after the person at the computer ended the curtain with the shortcut; set before each show or hide.
    std::function<void()> onLiftedAtMac;
};

class NoCurtain final : public CurtainApi {
public:
    void show() override {}
    void hide() override {}
    bool isShown() const override { return false; }
    void touch() override {}
};

// Records what the host asked; liftAtMac() plays the shortcut.
class FakeCurtain final : public CurtainApi {
public:
    void show() override {
        shown = true;
        ++shows;
    }
    void hide() override {
        shown = false;
        ++hides;
    }
    bool isShown() const override { return shown; }
    void touch() override { ++touches; }
    void liftAtMac() {
        shown = false;
        if (onLiftedAtMac) onLiftedAtMac();
    }
    bool shown = false;
    int shows = 0, hides = 0, touches = 0;
};

// Answers an agent's question in its terminal or editor window: true when a window of that project was found and
// answered (Return for allow, Escape for decline).
using AnswerAgentWindow = std::function<bool(const std::string& project, bool allow)>;

}  // namespace dunmere
