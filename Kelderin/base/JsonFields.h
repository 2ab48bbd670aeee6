#pragma once

// Field tables: a record's JSON keys spelled once, read by both directions, so the writer and the reader cannot
// drift apart.
//
//     constexpr auto displayFields = Json::fields(Json::field("id", &DisplayInfo::id), ...);
//     Json::Out DisplayInfo::toJson() const { return Json::writeFields(*this, displayFields); }
//     DisplayInfo DisplayInfo::fromJson(const Json::Value& v) { return Json::readFields<DisplayInfo>(v, displayFields); }
//
// Reading checks at compile time that the table names every member of the record (an aggregate). Optional
// members are left out when absent and read as absent when missing or null; members are read in table order,
// which for a record that cannot be default-constructed must be the order of its members.
//
// Two other readers take a record to read into: readFieldsOver keeps the record's value wherever a key is
// missing or null (settings whose keys each have a default), and readFieldsInto reads over a record that
// guards its members behind a constructor (its table may name private members, from inside the class).
//
// An enumeration with values takes one form per case, in the order of its variant's alternatives, each a case
// name and the fields of that case:
//
//     constexpr auto forms = std::tuple{Json::form<Click>("click", Json::field("x", &Click::x), ...), ...};
//     using Table = Json::CaseTable<InputEvent::Value, forms>;   // checked against the variant at compile time
//     Table::write(value);  Table::read(json);  Table::names[value.index()];

#include "Kelderin/base/Json.h"

#include <array>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace kelderin::Json {

// One value of a record: its JSON key and the member that holds it.
template <typename Record, typename T>
struct Field {
    std::string_view key;
    T Record::*member;
};

template <typename Record, typename T>
constexpr Field<Record, T> field(std::string_view key, T Record::*member) {
    return {key, member};
}

template <typename Record, typename... T>
constexpr std::tuple<Field<Record, T>...> fields(Field<Record, T>... fields) {
    return {fields...};
}

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Converts to anything but the record itself (that would be a copy): used only to count how many values a
// record can be built from.
template <typename Record>
struct AnyValue {
    template <typename T>
        requires(!std::is_same_v<T, Record>)
    operator T() const;
};

template <typename Record, std::size_t... J>
constexpr bool constructibleFrom(std::index_sequence<J...>) {
    return std::is_constructible_v<Record, decltype((void(J), AnyValue<Record>{}))...>;
}

template <typename Record, typename T>
T readValue(const ObjectReader& in, const Field<Record, T>& field) {
    if constexpr (IsOptional<T>::value) return in.getOptional<typename T::value_type>(field.key);
    else return in.get<T>(field.key);
}

// Sets the member only when its key holds a value.
template <typename Record, typename T>
void readPresent(const ObjectReader& in, Record& record, const Field<Record, T>& field) {
    if constexpr (IsOptional<T>::value) {
        if (auto value = in.getOptional<typename T::value_type>(field.key)) record.*field.member = std::move(value);
    } else if (auto value = in.getOptional<T>(field.key)) {
        record.*field.member = std::move(*value);
    }
}

}  // namespace detail

// Whether a table of `count` fields names every member: the record cannot be built from one value more.
template <typename Record, std::size_t count>
constexpr bool namesEveryMember() {
    return !detail::constructibleFrom<Record>(std::make_index_sequence<count + 1>{});
}

template <typename Record, typename... T>
Out writeFields(const Record& record, const std::tuple<Field<Record, T>...>& table) {
    ObjectWriter out(sizeof...(T));
    std::apply([&](const auto&... field) { (out.set(field.key, record.*field.member), ...); }, table);
    return out.take();
}

template <typename Record, typename... T>
Record readFields(const ObjectReader& in, const std::tuple<Field<Record, T>...>& table) {
    static_assert(namesEveryMember<Record, sizeof...(T)>(), "the field table names every member of the record");
    if constexpr (std::is_default_constructible_v<Record>) {
        Record record{};
        std::apply([&](const auto&... field) { ((record.*field.member = detail::readValue(in, field)), ...); }, table);
        return record;
    } else {
        // A member without a default (a nested case type) leaves only braced initialisation, which reads the
        // values in the table's order: that table must then follow the order of the members.
        return std::apply([&](const auto&... field) { return Record{detail::readValue(in, field)...}; }, table);
    }
}

template <typename Record, typename... T>
Record readFields(const Value& json, const std::tuple<Field<Record, T>...>& table) {
    return readFields<Record>(ObjectReader(json), table);
}

// Reads the keys present over `record`: a missing or null key keeps the record's value. Any other key that
// cannot be read fails the whole read, as in readFields.
template <typename Record, typename... T>
Record readFieldsOver(Record record, const ObjectReader& in, const std::tuple<Field<Record, T>...>& table) {
    static_assert(namesEveryMember<Record, sizeof...(T)>(), "the field table names every member of the record");
    std::apply([&](const auto&... field) { (detail::readPresent(in, record, field), ...); }, table);
    return record;
}

// Reads every field into `record`, in table order, as readFields does: for a class with a constructor, whose
// members the compiler cannot count, so the table's completeness rests on the class's round-trip test.
template <typename Record, typename... T>
void readFieldsInto(Record& record, const ObjectReader& in, const std::tuple<Field<Record, T>...>& table) {
    std::apply([&](const auto&... field) { ((record.*field.member = detail::readValue(in, field)), ...); }, table);
}

// A case's JSON name and its values.
template <typename Case, typename... T>
struct Form {
    using Record = Case;
    std::string_view name;
    std::tuple<Field<Case, T>...> fields;
};

template <typename Case, typename... T>
constexpr Form<Case, T...> form(std::string_view name, Field<Case, T>... fields) {
    return {name, {fields...}};
}

// The cases of `Variant`, written and read through `forms`, one per alternative in order.
template <typename Variant, const auto& forms>
struct CaseTable {
    static constexpr std::size_t count = std::variant_size_v<Variant>;
    static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(forms)>> == count, "one form per case");

    template <std::size_t I>
    static constexpr bool formMatchesCase() {
        using FormI = std::remove_cvref_t<decltype(std::get<I>(forms))>;
        using Case = std::variant_alternative_t<I, Variant>;
        return std::is_same_v<typename FormI::Record, Case> &&
               namesEveryMember<Case, std::tuple_size_v<decltype(FormI::fields)>>();
    }
    static_assert([]<std::size_t... I>(std::index_sequence<I...>) {
        return (formMatchesCase<I>() && ...);
    }(std::make_index_sequence<count>{}), "the forms follow the cases in order, each naming every member of its case");

    static constexpr std::array<std::string_view, count> names = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, count>{std::get<I>(forms).name...};
    }(std::make_index_sequence<count>{});

    static Out write(const Variant& value) {
        return writers[value.index()](value);
    }

    // Throws JsonError, "Invalid number of keys found, expected one." unless one member names a case.
    static Variant read(const Value& json) {
        const auto found = readCase(json, names);
        return readers[found.index](found.values);
    }

private:
    template <std::size_t I>
    static Out writeCase(const Variant& value) {
        const auto& form = std::get<I>(forms);
        return caseValue(form.name, writeFields<std::variant_alternative_t<I, Variant>>(std::get<I>(value), form.fields));
    }
    template <std::size_t I>
    static Variant readCaseValues(const ObjectReader& in) {
        using Case = std::variant_alternative_t<I, Variant>;
        return Variant(std::in_place_index<I>, readFields<Case>(in, std::get<I>(forms).fields));
    }

    static constexpr auto writers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Out (*)(const Variant&), count>{&writeCase<I>...};
    }(std::make_index_sequence<count>{});
    static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Variant (*)(const ObjectReader&), count>{&readCaseValues<I>...};
    }(std::make_index_sequence<count>{});
};

}  // namespace kelderin::Json
