#pragma once

// The one strict JSON layer that every record and message of the system reads and writes through.
//
// A record gives itself two members and is then usable everywhere (as a member, in arrays, as an optional):
//
//     struct DisplayInfo {
//         std::uint32_t id; std::string name; std::optional<std::int64_t> battery;
//
//         Json::Out toJson() const {
//             return Json::ObjectWriter().set("id", id).set("name", name).set("battery", battery).take();
//         }
//         static DisplayInfo fromJson(const Json::Value& value) {
//             Json::ObjectReader in(value);                       // fails unless an object
//             return {in.get<std::uint32_t>("id"), in.get<std::string>("name"),
//                     in.getOptional<std::int64_t>("battery")};   // missing or null: absent
//         }
//     };
//
//     std::string text = Json::encode(info);                   // throws JsonError (NaN, infinity)
//     DisplayInfo back = Json::decode<DisplayInfo>(text);      // throws JsonError
//
// Rules: keys come out in the order they were set, compact, "/" written as "\/", non-ASCII as UTF-8 (invalid
// UTF-8 replaced), absent optionals left out, NaN and infinities refused anywhere in the value, and so is nesting
// deeper than the reader takes. Reading takes
// exact JSON kinds and exact ranges per integer type (a true fraction fails, 30.0 reads as 30, an integer reads
// as a Double), ignores members that name nothing, and bounds nesting to `Json::maxDepth`.
// Supported value types: bool, std::string, double, the integer types, Bytes (padded standard Base64), Date
// (seconds since 2001 as a number), UUID (its upper-case text), enumerations with a `rawValues` table (their
// raw string), option sets (their bare raw number), std::vector<T> and records as above.
//
// An enumeration with values is one member named by its case, holding an object of its values ("_0" for an
// unlabelled one, {} for none):
//
//     static constexpr std::array<std::string_view, 2> names{"click", "text"};
//     Json::Case c = Json::readCase(value, names);   // "Invalid number of keys found, expected one."
//     switch (c.index) { case 1: return Text{c.values.get<std::string>("_0")}; ... }
//     ...
//     return Json::caseValue("text", Json::ObjectWriter().set("_0", text).take());

#include "Kelderin/base/Base64.h"
#include "Kelderin/base/Bytes.h"
#include "Kelderin/base/Date.h"
#include "Kelderin/base/Error.h"
#include "Kelderin/base/RawValue.h"
#include "Kelderin/base/UUID.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelderin {

enum class JsonErrorKind {
    dataCorrupted,  // not JSON, nested too deep, a number out of range, bad Base64, an unknown raw value
    typeMismatch,   // a value of the wrong JSON kind, or not exactly one case of an enumeration
    keyNotFound,    // a required member is missing
    valueNotFound,  // a required value is null
    invalidValue,   // writing a NaN or an infinity, or nesting deeper than maxDepth
};

class JsonError : public Error<JsonErrorKind> {
public:
    JsonError(Kind kind, std::string description, std::string path = {});

    // The reason alone, without the path ("Invalid number of keys found, expected one.").
    const std::string& description() const { return description_; }
    // Where the failure sits, as dotted keys and array indices ("input._0.click.count").
    const std::string& path() const { return path_; }
    // The same error one level further out.
    JsonError under(std::string_view key) const;

private:
    std::string description_;
    std::string path_;
};

namespace Json {

// A parsed document (keys looked up in logarithmic time, whatever a peer sends).
using Value = nlohmann::json;
// A document being written (keys stay in the order they were set).
using Out = nlohmann::ordered_json;

// Deeper nesting in outside text is refused as it is parsed, before anything deeper is built, and never written:
// what this side writes, a reader with the same limit can read back.
inline constexpr int maxDepth = 100;

// Parses outside text; throws JsonError (dataCorrupted) for anything that is not one JSON value within maxDepth.
Value parse(std::string_view text);
// Compact text; throws JsonError (invalidValue) when the value holds a NaN or an infinity, or nests deeper
// than maxDepth.
std::string dump(const Out& value);
// The same text as bytes, written straight into them.
Bytes dumpBytes(const Out& value);

[[noreturn]] void throwTypeMismatch(std::string_view expected, const Value& found);
[[noreturn]] void throwOutOfRange(std::string_view typeName, const Value& found);

template <typename T>
concept Record = requires(const T& record, const Value& value) {
    { record.toJson() } -> std::convertible_to<Out>;
    { T::fromJson(value) } -> std::same_as<T>;
};

// An option set that travels as its bare raw number (OptionSet: Modifiers, Permissions).
template <typename T>
concept RawNumber = requires(const T& value) {
    typename T::RawType;
    { value.rawValue() } -> std::same_as<typename T::RawType>;
    T(typename T::RawType{});
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
constexpr std::string_view integerName() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "UInt8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "UInt16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "UInt32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "UInt64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "Int8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "Int16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "Int32";
    else return "Int64";
}

template <std::integral T>
T readInteger(const Value& value) {
    using Limits = std::numeric_limits<T>;
    switch (value.type()) {
    case Value::value_t::number_unsigned: {
        const auto number = value.get<std::uint64_t>();
        if (std::in_range<T>(number)) return static_cast<T>(number);
        break;
    }
    case Value::value_t::number_integer: {
        const auto number = value.get<std::int64_t>();
        if (std::in_range<T>(number)) return static_cast<T>(number);
        break;
    }
    case Value::value_t::number_float: {
        // A whole number written with a fraction or exponent (30.0, 3e1) is accepted; 30.5 is not. Only below
        // 2^53 does the double still tell which integer was written: past it, -9223372036854775809 would
        // round into Int64 and 9007199254740993.5 to a whole number, so those are refused.
        const double number = value.get<double>();
        const double lowest = static_cast<double>(Limits::min());  // 0 or -2^digits, exact
        const double pastHighest = std::ldexp(1.0, Limits::digits);
        const double pastExact = std::ldexp(1.0, std::numeric_limits<double>::digits);
        if (number >= lowest && number < pastHighest && std::abs(number) < pastExact &&
            number == static_cast<double>(static_cast<T>(number)))
            return static_cast<T>(number);
        break;
    }
    default:
        throwTypeMismatch(integerName<T>(), value);
    }
    throwOutOfRange(integerName<T>(), value);
}

double readDouble(const Value& value);
std::string readString(const Value& value);
bool readBool(const Value& value);
Bytes readBytes(const Value& value);
UUID readUUID(const Value& value);
std::string_view readRawText(const Value& value);
[[noreturn]] void throwUnknownRawValue(const Value& value);

// Reads any supported type from a value (a member, an array element, a whole document).
template <typename T>
T read(const Value& value) {
    if constexpr (std::is_same_v<T, Value>) return value;
    else if constexpr (std::is_same_v<T, bool>) return readBool(value);
    else if constexpr (std::is_same_v<T, std::string>) return readString(value);
    else if constexpr (std::is_same_v<T, double>) return readDouble(value);
    else if constexpr (std::is_integral_v<T>) return readInteger<T>(value);
    else if constexpr (std::is_same_v<T, Bytes>) return readBytes(value);
    else if constexpr (std::is_same_v<T, Date>) return Date{readDouble(value)};
    else if constexpr (std::is_same_v<T, UUID>) return readUUID(value);
    else if constexpr (RawNumber<T>) return T(readInteger<typename T::RawType>(value));
    else if constexpr (RawValued<T>) {
        if (auto known = fromRawValue<T>(readRawText(value))) return *known;
        throwUnknownRawValue(value);
    } else if constexpr (IsVector<T>::value) {
        if (!value.is_array()) throwTypeMismatch("an array", value);
        T result;
        result.reserve(value.size());
        std::size_t index = 0;
        try {
            for (const auto& element : value) {
                result.push_back(read<typename T::value_type>(element));
                ++index;
            }
        } catch (const JsonError& error) {
            throw error.under(std::to_string(index));
        }
        return result;
    } else {
        static_assert(Record<T>, "Json::read: a record needs toJson() and static fromJson(const Json::Value&)");
        return T::fromJson(value);
    }
}

// Writes any supported type as a value.
template <typename T>
Out write(const T& value) {
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_same_v<T, double> ||
                  std::is_integral_v<T>)
        return Out(value);
    else if constexpr (std::is_same_v<T, Bytes>) return Out(Base64::encode(value));
    else if constexpr (std::is_same_v<T, Date>) return Out(value.sinceReference);
    else if constexpr (std::is_same_v<T, UUID>) return Out(value.text());
    else if constexpr (RawNumber<T>) return Out(value.rawValue());
    else if constexpr (RawValued<T>) return Out(std::string(rawValue(value)));
    else if constexpr (IsVector<T>::value) {
        Out array = Out::array();
        for (const auto& element : value) array.push_back(write(element));
        return array;
    } else {
        static_assert(Record<T>, "Json::write: a record needs toJson() and static fromJson(const Json::Value&)");
        return value.toJson();
    }
}
inline Out write(std::string_view text) { return Out(std::string(text)); }
inline Out write(const char* text) { return Out(text); }

// The members of one JSON object, read by key. Members that no read names are ignored.
class ObjectReader {
public:
    // Fails with typeMismatch unless `value` is an object. `path` only labels errors.
    explicit ObjectReader(const Value& value, std::string path = {});
    // The reader keeps a reference: a temporary document would be gone before the first read.
    explicit ObjectReader(Value&&, std::string = {}) = delete;

    // A required member: missing fails with keyNotFound, null with valueNotFound.
    template <typename T>
    T get(std::string_view key) const {
        const auto found = object_.find(key);
        if (found == object_.end()) throw missing(key);
        return readMember<T>(key, *found);
    }

    // An optional member: missing or null is absent.
    template <typename T>
    std::optional<T> getOptional(std::string_view key) const {
        const auto found = object_.find(key);
        if (found == object_.end() || found->is_null()) return std::nullopt;
        return readMember<T>(key, *found);
    }

    const Value& value() const { return object_; }

private:
    template <typename T>
    T readMember(std::string_view key, const Value& member) const {
        try {
            return read<T>(member);
        } catch (const JsonError& error) {
            throw under(error, key);
        }
    }
    JsonError missing(std::string_view key) const;
    JsonError under(const JsonError& error, std::string_view key) const;

    const Value& object_;
    std::string path_;
};

// Builds one object, members in the order they are set.
class ObjectWriter {
public:
    ObjectWriter() : object_(Out::object()) {}
    // Room for `members` at once: a record writer knows its count, and each growth would copy the keys.
    explicit ObjectWriter(std::size_t members) : object_(Out::object()) {
        object_.get_ref<Out::object_t&>().reserve(members);
    }

    template <typename T>
    ObjectWriter& set(std::string_view key, const T& value) {
        object_.emplace(key, write(value));
        return *this;
    }
    // An absent optional is left out, never written as null.
    template <typename T>
    ObjectWriter& set(std::string_view key, const std::optional<T>& value) {
        if (value) set(key, *value);
        return *this;
    }

    Out take() { return std::move(object_); }

private:
    Out object_;
};

// The one case of an enumeration with values: its index among the known names and a reader of its values.
struct Case {
    std::size_t index;
    ObjectReader values;
};

// Counts only members named by one of `names`; anything but exactly one fails with typeMismatch and
// "Invalid number of keys found, expected one.". The case's value must be an object (also for a case without
// values, whose members are then ignored).
Case readCase(const Value& value, std::span<const std::string_view> names);
Case readCase(Value&&, std::span<const std::string_view>) = delete;

// {"name": values}; a case without values passes nothing and gets the empty object.
Out caseValue(std::string_view name, Out values = Out::object());

template <typename T>
std::string encode(const T& value) {
    return dump(write(value));
}

template <typename T>
T decode(std::string_view text) {
    return read<T>(parse(text));
}

}  // namespace Json
}  // namespace kelderin
