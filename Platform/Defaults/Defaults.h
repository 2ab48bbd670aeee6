#pragma once

#include "Kelderin/base/Json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Typed user settings shared by the host, the viewer and the window. A value is read only as the type it was
// stored as: asked for as another type it reads as absent, so a caller's own default applies. Any text is a key.
class Defaults {
public:
    virtual ~Defaults() = default;

    // Read as stored: true or false only.
    std::optional<bool> boolValue(std::string_view key) const;
    // Whole numbers only (a stored 30.0 is whole; 30.5 or a text is absent).
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    bool contains(std::string_view key) const { return value(key).has_value(); }

    void set(std::string_view key, bool value) { setValue(key, kelderin::Json::Value(value)); }
    void set(std::string_view key, std::int64_t value) { setValue(key, kelderin::Json::Value(value)); }
    void set(std::string_view key, int value) { set(key, static_cast<std::int64_t>(value)); }
    void set(std::string_view key, double value);
    void set(std::string_view key, std::string value) { setValue(key, kelderin::Json::Value(std::move(value))); }
    void set(std::string_view key, const char* value) { set(key, std::string(value)); }

    // The stored value whatever its type, for tests and for settings that are records.
    virtual std::optional<kelderin::Json::Value> value(std::string_view key) const = 0;
    virtual void setValue(std::string_view key, kelderin::Json::Value value) = 0;
    virtual void remove(std::string_view key) = 0;
};

// Settings kept in memory only: the fake the services' tests use.
class MemoryDefaults final : public Defaults {
public:
    std::optional<kelderin::Json::Value> value(std::string_view key) const override;
    void setValue(std::string_view key, kelderin::Json::Value value) override;
    void remove(std::string_view key) override;

private:
    std::map<std::string, kelderin::Json::Value, std::less<>> values_;
};

}  // namespace platform
