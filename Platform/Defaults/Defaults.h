#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/base/Json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Typed user settings shared by the host, the viewer and the window. A value is read only as the type it was
// stored as: asked for as another type it reads as absent, so a caller's own default applies. Any text is a key.
// Bytes are kept as an object with the one member "$data" holding their padded standard Base64; that is the
// only object that reads as data, and it never reads as a dictionary.
class Defaults {
public:
    static constexpr std::string_view dataMember = "$data";

    virtual ~Defaults() = default;

    // Read as stored: true or false only.
    std::optional<bool> boolValue(std::string_view key) const;
    // Whole numbers only (a stored 30.0 is whole; 30.5 or a text is absent).
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<kelderin::Bytes> data(std::string_view key) const;
    // Any JSON array.
    std::optional<std::vector<kelderin::Json::Value>> array(std::string_view key) const;
    // An array of texts only: one element of another type makes the whole value absent.
    std::optional<std::vector<std::string>> stringArray(std::string_view key) const;
    // A JSON object that is not a data value, by member name.
    std::optional<std::map<std::string, kelderin::Json::Value>> dictionary(std::string_view key) const;
    bool contains(std::string_view key) const { return value(key).has_value(); }

    void set(std::string_view key, bool value) { setValue(key, kelderin::Json::Value(value)); }
    void set(std::string_view key, std::int64_t value) { setValue(key, kelderin::Json::Value(value)); }
    void set(std::string_view key, int value) { set(key, static_cast<std::int64_t>(value)); }
    void set(std::string_view key, double value);
    void set(std::string_view key, std::string value) { setValue(key, kelderin::Json::Value(std::move(value))); }
    void set(std::string_view key, const char* value) { set(key, std::string(value)); }
    void set(std::string_view key, kelderin::ByteView value) { setValue(key, dataValue(value)); }
    void set(std::string_view key, const std::vector<std::string>& value) {
        setValue(key, kelderin::Json::Value(value));
    }
    void set(std::string_view key, std::vector<kelderin::Json::Value> value);
    void set(std::string_view key, const std::map<std::string, kelderin::Json::Value>& value);

    // The stored form of bytes, and the bytes of a stored value (nothing for any other value).
    static kelderin::Json::Value dataValue(kelderin::ByteView bytes);
    static std::optional<kelderin::Bytes> bytesOf(const kelderin::Json::Value& stored);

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
