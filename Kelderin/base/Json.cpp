#include "Kelderin/base/Json.h"

#include <algorithm>
#include <cstring>
#include <memory>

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

// nlohmann's own document builder, refusing the first object or array past the limit: the text is read once,
// and no recursive walk of the document (reading, writing, freeing) can be made to run deeper than the limit.
class BoundedBuilder {
public:
    BoundedBuilder(Json::Value& root, int limit) : builder_(root, /*allow_exceptions=*/false), limit_(limit) {}

    bool tooDeep() const { return tooDeep_; }

    bool null() { return builder_.null(); }
    bool boolean(bool value) { return builder_.boolean(value); }
    bool number_integer(Json::Value::number_integer_t value) { return builder_.number_integer(value); }
    bool number_unsigned(Json::Value::number_unsigned_t value) { return builder_.number_unsigned(value); }
    bool number_float(Json::Value::number_float_t value, const std::string& text) {
        return builder_.number_float(value, text);
    }
    bool string(std::string& value) { return builder_.string(value); }
    bool binary(Json::Value::binary_t& value) { return builder_.binary(value); }
    bool key(std::string& value) { return builder_.key(value); }
    bool start_object(std::size_t size) { return enter() && builder_.start_object(size); }
    bool end_object() {
        --depth_;
        return builder_.end_object();
    }
    bool start_array(std::size_t size) { return enter() && builder_.start_array(size); }
    bool end_array() {
        --depth_;
        return builder_.end_array();
    }
    template <typename Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return builder_.parse_error(position, token, error);
    }

private:
    bool enter() {
        if (++depth_ <= limit_) return true;
        tooDeep_ = true;
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<Json::Value> builder_;
    int limit_;
    int depth_ = 0;
    bool tooDeep_ = false;
};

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

// Takes the serializer's output straight into the buffer, "/" escaped on the way: in compact JSON a "/" can only
// stand inside a string, so escaping every one is exact, and the text is written once.
template <typename Buffer>
class SlashEscapingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit SlashEscapingOutput(Buffer& buffer) : buffer_(buffer) {}

    void write_character(char c) override {
        if (c == '/') buffer_.push_back(static_cast<typename Buffer::value_type>('\\'));
        buffer_.push_back(static_cast<typename Buffer::value_type>(c));
    }
    void write_characters(const char* text, std::size_t length) override {
        const char* const end = text + length;
        for (;;) {
            const char* slash = findSlash(text, end);
            buffer_.insert(buffer_.end(), text, slash);
            if (slash == end) return;
            buffer_.push_back(static_cast<typename Buffer::value_type>('\\'));
            buffer_.push_back(static_cast<typename Buffer::value_type>('/'));
            text = slash + 1;
        }
    }

private:
    // Most pieces are a few characters (a key, a number, punctuation), where calling memchr costs more than
    // looking; long ones (Base64, the serializer's full string buffer) go to memchr.
    static const char* findSlash(const char* from, const char* end) {
        if (end - from < 32) return std::find(from, end, '/');
        const void* slash = std::memchr(from, '/', std::size_t(end - from));
        return slash ? static_cast<const char*>(slash) : end;
    }

    Buffer& buffer_;
};

void checkWritable(const Json::Out& value) {
    switch (unwritable(value, 0)) {
    case Unwritable::no:
        return;
    case Unwritable::notFinite:
        throw JsonError(JsonError::Kind::invalidValue, "Unable to encode a NaN or infinite number in JSON.");
    case Unwritable::tooDeep:
        throw JsonError(JsonError::Kind::invalidValue,
                        "Unable to encode a value nesting deeper than " + std::to_string(Json::maxDepth) + " levels.");
    }
}

template <typename Buffer>
Buffer dumpInto(const Json::Out& value) {
    checkWritable(value);
    Buffer buffer;
    // Room for a typical control message at once, instead of a run of small reallocations.
    buffer.reserve(256);
    nlohmann::detail::serializer<Json::Out> serializer(std::make_shared<SlashEscapingOutput<Buffer>>(buffer), ' ',
                                                 nlohmann::detail::error_handler_t::replace);
    serializer.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
    return buffer;
}

}  // namespace

JsonError::JsonError(Kind kind, std::string description, std::string path)
    : Error(kind, message(description, path)),
      description_(std::move(description)),
      path_(std::move(path)) {}

JsonError JsonError::under(std::string_view key) const { return JsonError(kind(), description_, joined(key, path_)); }

namespace Json {

Value parse(std::string_view text) {
    Value value;
    BoundedBuilder builder(value, maxDepth);
    if (Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, /*strict=*/true))
        return value;
    if (builder.tooDeep())
        throw JsonError(JsonError::Kind::dataCorrupted, "The given data nests deeper than " +
                                                            std::to_string(maxDepth) + " levels.");
    throw JsonError(JsonError::Kind::dataCorrupted, "The given data was not valid JSON.");
}

std::string dump(const Out& value) { return dumpInto<std::string>(value); }

Bytes dumpBytes(const Out& value) { return dumpInto<Bytes>(value); }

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
    const auto& members = value.get_ref<const Value::object_t&>();
    const auto wrongCount = [] {
        return JsonError(JsonError::Kind::typeMismatch, "Invalid number of keys found, expected one.");
    };
    std::optional<std::size_t> found;
    const Value* values = nullptr;
    if (members.size() <= names.size()) {
        // The usual case, one member: its key is looked up among the names, not every name among the members.
        for (const auto& [key, member] : members) {
            const auto name = std::find(names.begin(), names.end(), std::string_view(key));
            if (name == names.end()) continue;
            if (found) throw wrongCount();
            found = static_cast<std::size_t>(name - names.begin());
            values = &member;
        }
    } else {
        // More members than names (a peer's padding): each name is looked up instead.
        for (std::size_t index = 0; index < names.size(); ++index) {
            const auto member = members.find(names[index]);
            if (member == members.end()) continue;
            if (found) throw wrongCount();
            found = index;
            values = &member->second;
        }
    }
    if (!found) throw wrongCount();
    return Case{*found, ObjectReader(*values, std::string(names[*found]))};
}

Out caseValue(std::string_view name, Out values) {
    Out object = Out::object();
    object.emplace(name, std::move(values));
    return object;
}

}  // namespace Json
}  // namespace kelderin
