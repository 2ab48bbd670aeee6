#include "Kelderin/base/Json.h"

#include <algorithm>

namespace kelderin {

namespace {

std::string joined(std::string_view outer, std::string_view inner) {
    if (outer.empty()) return std::string(inner);
    if (inner.empty()) return std::string(outer);
    std::string path;
    path.reserve(outer.size() + 1 + inner.size());
    path.append(outer).append(".").append(inner);
    return path;
}

std::string message(std::string_view description, std::string_view path) {
    if (path.empty()) return std::string(description);
    return std::string(description) + " (at " + std::string(path) + ")";
}

// Counts brackets outside strings, so a peer cannot make any recursive walk of the document run deep.
// Malformed text may be counted loosely; the parser refuses it anyway.
bool nestsWithin(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// Why a value cannot be written: a number JSON cannot hold, or nesting the reader would refuse. Stops at the
// first, so the walk goes no deeper than the limit.
enum class Unwritable { no, notFinite, tooDeep };

Unwritable unwritable(const Json::Out& value, int depth) {
    switch (value.type()) {
    case Json::Out::value_t::number_float:
        return std::isfinite(value.get<double>()) ? Unwritable::no : Unwritable::notFinite;
    case Json::Out::value_t::object:
    case Json::Out::value_t::array:
        if (depth + 1 > Json::maxDepth) return Unwritable::tooDeep;
        for (const auto& element : value)
            if (const Unwritable why = unwritable(element, depth + 1); why != Unwritable::no) return why;
        return Unwritable::no;
    default:
        return Unwritable::no;
    }
}

}  // namespace

JsonError::JsonError(Kind kind, std::string description, std::string path)
    : Error(kind, message(description, path)),
      description_(std::move(description)),
      path_(std::move(path)) {}

JsonError JsonError::under(std::string_view key) const { return JsonError(kind(), description_, joined(key, path_)); }

namespace Json {

Value parse(std::string_view text) {
    if (!nestsWithin(text, maxDepth))
        throw JsonError(JsonError::Kind::dataCorrupted, "The given data nests deeper than " +
                                                            std::to_string(maxDepth) + " levels.");
    Value value = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) throw JsonError(JsonError::Kind::dataCorrupted, "The given data was not valid JSON.");
    return value;
}

std::string dump(const Out& value) {
    switch (unwritable(value, 0)) {
    case Unwritable::no:
        break;
    case Unwritable::notFinite:
        throw JsonError(JsonError::Kind::invalidValue, "Unable to encode a NaN or infinite number in JSON.");
    case Unwritable::tooDeep:
        throw JsonError(JsonError::Kind::invalidValue,
                        "Unable to encode a value nesting deeper than " + std::to_string(maxDepth) + " levels.");
    }
    std::string text = value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::detail::error_handler_t::replace);
    // A "/" can only stand inside a string here, so escaping it on the finished text is exact.
    const auto slashes = static_cast<std::size_t>(std::count(text.begin(), text.end(), '/'));
    if (slashes == 0) return text;
    std::string escaped;
    escaped.reserve(text.size() + slashes);
    for (const char c : text) {
        if (c == '/') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

void throwTypeMismatch(std::string_view expected, const Value& found) {
    if (found.is_null())
        throw JsonError(JsonError::Kind::valueNotFound,
                        "Expected " + std::string(expected) + " but found null instead.");
    throw JsonError(JsonError::Kind::typeMismatch, "Expected to decode " + std::string(expected) + " but found " +
                                                       std::string(found.type_name()) + " instead.");
}

void throwOutOfRange(std::string_view typeName, const Value& found) {
    throw JsonError(JsonError::Kind::dataCorrupted,
                    "Parsed JSON number <" + found.dump() + "> does not fit in " + std::string(typeName) + ".");
}

double readDouble(const Value& value) {
    if (!value.is_number()) throwTypeMismatch("Double", value);
    const double number = value.get<double>();
    // "1e999" parses as infinity; no value we read may hold one.
    if (!std::isfinite(number)) throwOutOfRange("Double", value);
    return number;
}

std::string readString(const Value& value) {
    if (!value.is_string()) throwTypeMismatch("String", value);
    return value.get<std::string>();
}

std::string_view readRawText(const Value& value) {
    if (!value.is_string()) throwTypeMismatch("String", value);
    return value.get_ref<const std::string&>();
}

bool readBool(const Value& value) {
    if (!value.is_boolean()) throwTypeMismatch("Bool", value);
    return value.get<bool>();
}

Bytes readBytes(const Value& value) {
    auto bytes = Base64::decode(readRawText(value));
    if (!bytes) throw JsonError(JsonError::Kind::dataCorrupted, "Encountered Data is not valid Base64.");
    return std::move(*bytes);
}

UUID readUUID(const Value& value) {
    auto id = UUID::parse(readRawText(value));
    if (!id)
        throw JsonError(JsonError::Kind::dataCorrupted, "Attempted to decode UUID from invalid UUID string.");
    return *id;
}

void throwUnknownRawValue(const Value& value) {
    throw JsonError(JsonError::Kind::dataCorrupted, "Cannot initialize from invalid raw value " + value.dump() + ".");
}

ObjectReader::ObjectReader(const Value& value, std::string path) : object_(value), path_(std::move(path)) {
    if (!value.is_object()) {
        try {
            throwTypeMismatch("an object", value);
        } catch (const JsonError& error) {
            throw error.under(path_);
        }
    }
}

JsonError ObjectReader::missing(std::string_view key) const {
    return JsonError(JsonError::Kind::keyNotFound, "No value associated with key \"" + std::string(key) + "\".",
                     path_);
}

JsonError ObjectReader::under(const JsonError& error, std::string_view key) const {
    return error.under(key).under(path_);
}

Case readCase(const Value& value, std::span<const std::string_view> names) {
    if (!value.is_object()) throwTypeMismatch("an object", value);
    std::optional<std::size_t> found;
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (!value.contains(names[index])) continue;
        if (found)
            throw JsonError(JsonError::Kind::typeMismatch, "Invalid number of keys found, expected one.");
        found = index;
    }
    if (!found) throw JsonError(JsonError::Kind::typeMismatch, "Invalid number of keys found, expected one.");
    const std::string_view name = names[*found];
    return Case{*found, ObjectReader(*value.find(name), std::string(name))};
}

Out caseValue(std::string_view name, Out values) {
    Out object = Out::object();
    object.emplace(name, std::move(values));
    return object;
}

}  // namespace Json
}  // namespace kelderin
