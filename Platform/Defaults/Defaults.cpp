#include "Platform/Defaults/Defaults.h"

#include "Kelderin/base/Base64.h"

#include <cmath>
#include <limits>

namespace platform {

namespace {

// {"$data": "<text>"}: data, or damaged data when the text is not Base64, but never a dictionary.
bool isDataShaped(const kelderin::Json::Value& stored) {
    if (!stored.is_object() || stored.size() != 1) return false;
    const auto only = stored.begin();
    return only.key() == Defaults::dataMember && only->is_string();
}

}  // namespace

std::optional<bool> Defaults::boolValue(std::string_view key) const {
    const auto stored = value(key);
    if (!stored || !stored->is_boolean()) return std::nullopt;
    return stored->get<bool>();
}

std::optional<std::int64_t> Defaults::integer(std::string_view key) const {
    const auto stored = value(key);
    if (!stored) return std::nullopt;
    // is_number_integer holds for unsigned numbers too: those come first, so a huge one is not wrapped.
    if (stored->is_number_unsigned()) {
        const auto wide = stored->get<std::uint64_t>();
        if (wide > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(wide);
    }
    if (stored->is_number_integer()) return stored->get<std::int64_t>();
    if (stored->is_number_float()) {
        const double number = stored->get<double>();
        // 2^63 itself is out of range, and the largest double below it converts exactly.
        if (std::trunc(number) != number || !(std::abs(number) < 9.2233720368547758e18)) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

std::optional<double> Defaults::number(std::string_view key) const {
    const auto stored = value(key);
    if (!stored || !stored->is_number()) return std::nullopt;
    return stored->get<double>();
}

std::optional<std::string> Defaults::string(std::string_view key) const {
    const auto stored = value(key);
    if (!stored || !stored->is_string()) return std::nullopt;
    return stored->get<std::string>();
}

std::optional<kelderin::Bytes> Defaults::data(std::string_view key) const {
    const auto stored = value(key);
    if (!stored) return std::nullopt;
    return bytesOf(*stored);
}

std::optional<std::vector<kelderin::Json::Value>> Defaults::array(std::string_view key) const {
    const auto stored = value(key);
    if (!stored || !stored->is_array()) return std::nullopt;
    return std::vector<kelderin::Json::Value>(stored->begin(), stored->end());
}

std::optional<std::vector<std::string>> Defaults::stringArray(std::string_view key) const {
    const auto stored = value(key);
    if (!stored || !stored->is_array()) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(stored->size());
    for (const auto& element : *stored) {
        if (!element.is_string()) return std::nullopt;
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

std::optional<std::map<std::string, kelderin::Json::Value>> Defaults::dictionary(std::string_view key) const {
    const auto stored = value(key);
    if (!stored || !stored->is_object() || isDataShaped(*stored)) return std::nullopt;
    std::map<std::string, kelderin::Json::Value> members;
    for (const auto& [name, member] : stored->items()) members.emplace(name, member);
    return members;
}

void Defaults::set(std::string_view key, std::vector<kelderin::Json::Value> value) {
    setValue(key, kelderin::Json::Value(std::move(value)));
}

void Defaults::set(std::string_view key, const std::map<std::string, kelderin::Json::Value>& value) {
    kelderin::Json::Value object = kelderin::Json::Value::object();
    for (const auto& [name, member] : value) object[name] = member;
    setValue(key, std::move(object));
}

kelderin::Json::Value Defaults::dataValue(kelderin::ByteView bytes) {
    kelderin::Json::Value object = kelderin::Json::Value::object();
    object[std::string(dataMember)] = kelderin::Base64::encode(bytes);
    return object;
}

std::optional<kelderin::Bytes> Defaults::bytesOf(const kelderin::Json::Value& stored) {
    if (!isDataShaped(stored)) return std::nullopt;
    return kelderin::Base64::decode(stored.begin()->get_ref<const std::string&>());
}

void Defaults::set(std::string_view key, double value) {
    // JSON has no NaN or infinity: such a value is not stored, and the key keeps what it had.
    if (!std::isfinite(value)) return;
    setValue(key, kelderin::Json::Value(value));
}

std::optional<kelderin::Json::Value> MemoryDefaults::value(std::string_view key) const {
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

void MemoryDefaults::setValue(std::string_view key, kelderin::Json::Value value) {
    values_.insert_or_assign(std::string(key), std::move(value));
}

void MemoryDefaults::remove(std::string_view key) {
    const auto found = values_.find(key);
    if (found != values_.end()) values_.erase(found);
}

}  // namespace platform
