#pragma once

#include "Platform/Power/PowerAssertions.h"

#include <map>
#include <vector>

namespace platform {

// Records what is held. By default each creation succeeds at once; `deferred` keeps creations waiting
// until the test answers them, and `refuse` makes them fail.
class FakePowerAssertions final : public PowerAssertions {
public:
    struct Held {
        Kind kind;
        std::string reason;
    };

    void create(Kind kind, const std::string& reason, Created done) override {
        ++creations;
        if (refuse) return done(std::nullopt);
        if (deferred) {
            waiting.push_back({kind, reason, std::move(done)});
            return;
        }
        grant(kind, reason, done);
    }
    void release(Kind, Handle handle) override {
        held.erase(handle);
        ++releases;
    }

    // Answers the oldest waiting creation.
    void answerNext(bool granted) {
        auto next = std::move(waiting.front());
        waiting.erase(waiting.begin());
        if (granted) grant(next.kind, next.reason, next.done);
        else next.done(std::nullopt);
    }
    // The reason of the assertion of that kind held now, or none.
    std::optional<std::string> reasonHeld(Kind kind) const {
        for (const auto& [handle, assertion] : held) {
            if (assertion.kind == kind) return assertion.reason;
        }
        return std::nullopt;
    }

    bool refuse = false;
    bool deferred = false;
    int creations = 0;
    int releases = 0;
    std::map<Handle, Held> held;

private:
    struct Waiting {
        Kind kind;
        std::string reason;
        Created done;
    };
    void grant(Kind kind, const std::string& reason, const Created& done) {
        const Handle handle = next_++;  // the first is 0, a valid handle
        held.emplace(handle, Held{kind, reason});
        done(handle);
    }

    std::vector<Waiting> waiting;
    Handle next_ = 0;
};

}  // namespace platform
