#pragma once

#include "Kelderin/base/Date.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace dunmere {

// A cloud record store as the address rendezvous uses it: fetch one record by name, save one record keeping
// the keys it does not set. No Linux build has one (there is no cloud database to talk to); the interface
// binds any that is supplied, and tests drive it with a fake.
class CloudDatabase {
public:
    using Value = std::variant<std::string, std::int64_t, kelderin::Date>;
    struct Record {
        std::string type;
        std::string name;
        std::map<std::string, Value> values;

        bool operator==(const Record&) const = default;
    };
    struct Error {
        // The cloud's error code: unknownItem when no record has the name, notAuthenticated without an account.
        int code = 0;
        // Its localized description, shown to the user.
        std::string description;
    };
    static constexpr int notAuthenticated = 9;
    static constexpr int unknownItem = 11;

    using FetchCompletion = std::function<void(std::optional<Record>, std::optional<Error>)>;
    using SaveCompletion = std::function<void(std::optional<Error>)>;
    // Whether the account can be used, and why not.
    using AccountCompletion = std::function<void(std::optional<std::string> unavailableReason)>;

    virtual ~CloudDatabase() = default;
    // Completions may run on any thread; callers hop to their own queue.
    virtual void checkAccount(AccountCompletion completion) = 0;
    virtual void fetch(const std::string& name, FetchCompletion completion) = 0;
    // Saves the changed keys only: keys the record does not hold stay as they are in the cloud.
    virtual void save(Record record, SaveCompletion completion) = 0;
};

}  // namespace dunmere
