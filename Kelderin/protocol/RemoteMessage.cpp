#include "Kelderin/protocol/RemoteMessage.h"

#include <array>
#include <tuple>
#include <utility>

namespace kelderin {

namespace {

using M = RemoteMessage;

// One value of a case: its JSON key and the member that holds it.
template <typename Case, typename T>
struct Field {
    std::string_view key;
    T Case::*member;
};

template <typename Case, typename T>
constexpr Field<Case, T> field(std::string_view key, T Case::*member) {
    return {key, member};
}

// A case's JSON name and its values, in the order of the case's members.
template <typename Case, typename... T>
struct Form {
    using Message = Case;
    std::string_view name;
    std::tuple<Field<Case, T>...> fields;
};

template <typename Case, typename... T>
constexpr Form<Case, T...> form(std::string_view name, Field<Case, T>... fields) {
    return {name, {fields...}};
}

// The one table both directions read, in declaration order.
constexpr auto forms = std::tuple{
    form<M::PairRequest>("pairRequest", field("proof", &M::PairRequest::proof),
                         field("deviceName", &M::PairRequest::deviceName)),
    form<M::PairResult>("pairResult", field("accepted", &M::PairResult::accepted),
                        field("reason", &M::PairResult::reason)),
    form<M::Authorized>("authorized"),
    form<M::StartStream>("startStream", field("maxPixelWidth", &M::StartStream::maxPixelWidth)),
    form<M::StopStream>("stopStream"),
    form<M::ShowCursor>("showCursor", field("_0", &M::ShowCursor::show)),
    form<M::RequestKeyframe>("requestKeyframe"),
    form<M::StreamStarted>("streamStarted", field("width", &M::StreamStarted::width),
                           field("height", &M::StreamStarted::height)),
    form<M::Displays>("displays", field("_0", &M::Displays::displays)),
    form<M::SelectDisplay>("selectDisplay", field("id", &M::SelectDisplay::id)),
    form<M::StreamError>("streamError", field("reason", &M::StreamError::reason)),
    form<M::ClickLanded>("clickLanded", field("x", &M::ClickLanded::x), field("y", &M::ClickLanded::y)),
    form<M::OpenKeyboard>("openKeyboard"),
    form<M::FieldText>("fieldText", field("text", &M::FieldText::text), field("note", &M::FieldText::note)),
    form<M::SelectingText>("selectingText", field("_0", &M::SelectingText::selecting)),
    form<M::RemoteAccess>("remoteAccess", field("host", &M::RemoteAccess::host),
                          field("port", &M::RemoteAccess::port), field("ipv6", &M::RemoteAccess::ipv6)),
    form<M::WakeInfo>("wakeInfo", field("hardware", &M::WakeInfo::hardware), field("ip", &M::WakeInfo::ip),
                      field("broadcast", &M::WakeInfo::broadcast)),
    form<M::Alert>("alert", field("source", &M::Alert::source), field("kind", &M::Alert::kind),
                   field("title", &M::Alert::title), field("body", &M::Alert::body)),
    form<M::AgentAsk>("agentAsk", field("id", &M::AgentAsk::id), field("title", &M::AgentAsk::title),
                      field("body", &M::AgentAsk::body)),
    form<M::Clipboard>("clipboard", field("text", &M::Clipboard::text)),
    form<M::Ping>("ping", field("nonce", &M::Ping::nonce)),
    form<M::Pong>("pong", field("nonce", &M::Pong::nonce)),
    form<M::Input>("input", field("_0", &M::Input::event)),
    form<M::FitDisplay>("fitDisplay", field("width", &M::FitDisplay::width),
                        field("height", &M::FitDisplay::height)),
    form<M::PressNamed>("pressNamed", field("_0", &M::PressNamed::name)),
    form<M::PressedNamed>("pressedNamed", field("name", &M::PressedNamed::name)),
    form<M::StreamPrefs>("streamPrefs", field("fps", &M::StreamPrefs::fps), field("tenBit", &M::StreamPrefs::tenBit)),
    form<M::FindFiles>("findFiles", field("query", &M::FindFiles::query)),
    form<M::FoundFiles>("foundFiles", field("_0", &M::FoundFiles::files)),
    form<M::FetchFile>("fetchFile", field("path", &M::FetchFile::path)),
    form<M::MenuRequest>("menuRequest"),
    form<M::OpenURL>("openURL", field("_0", &M::OpenURL::url)),
    form<M::Menu>("menu", field("app", &M::Menu::app), field("items", &M::Menu::items)),
    form<M::PressMenu>("pressMenu", field("path", &M::PressMenu::path)),
    form<M::AlertReply>("alertReply", field("id", &M::AlertReply::id), field("allow", &M::AlertReply::allow)),
    form<M::HealthRequest>("healthRequest", field("_0", &M::HealthRequest::on)),
    form<M::Health>("health", field("_0", &M::Health::health)),
    form<M::Preview>("preview", field("_0", &M::Preview::jpeg)),
    form<M::Recap>("recap", field("_0", &M::Recap::lines)),
    form<M::PointerEdge>("pointerEdge", field("side", &M::PointerEdge::side), field("along", &M::PointerEdge::along)),
    form<M::ScreenChrome>("screenChrome", field("_0", &M::ScreenChrome::chrome)),
    form<M::Curtain>("curtain", field("_0", &M::Curtain::raised)),
    form<M::ControlsRequest>("controlsRequest"),
    form<M::Controls>("controls", field("_0", &M::Controls::names)),
    form<M::PointerAt>("pointerAt", field("x", &M::PointerAt::x), field("y", &M::PointerAt::y),
                       field("width", &M::PointerAt::width), field("height", &M::PointerAt::height)),
    form<M::Bye>("bye", field("reason", &M::Bye::reason)),
    form<M::RouteLog>("routeLog", field("_0", &M::RouteLog::line)),
};

constexpr std::size_t caseCount = std::variant_size_v<M::Value>;
static_assert(std::tuple_size_v<decltype(forms)> == caseCount, "one form per case");

using Indices = std::make_index_sequence<caseCount>;

// Converts to anything but the case itself (that would be a copy): used only to count how many values a
// case can be built from.
template <typename Case>
struct AnyValue {
    template <typename T>
        requires(!std::is_same_v<T, Case>)
    operator T() const;
};

template <std::size_t I>
constexpr bool formMatchesCase() {
    using Form = std::tuple_element_t<I, decltype(forms)>;
    using Case = std::variant_alternative_t<I, M::Value>;
    constexpr std::size_t values = std::tuple_size_v<decltype(Form::fields)>;
    // The case is built from exactly the form's values, so a member left out of the table cannot
    // silently keep its default.
    return std::is_same_v<typename Form::Message, Case> &&
           ![]<std::size_t... J>(std::index_sequence<J...>) {
               return std::is_constructible_v<Case, decltype((void(J), AnyValue<Case>{}))...>;
           }(std::make_index_sequence<values + 1>{});
}
static_assert([]<std::size_t... I>(std::index_sequence<I...>) { return (formMatchesCase<I>() && ...); }(Indices{}),
              "the forms follow the cases in order, each naming every member of its case");

constexpr auto caseNames = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, caseCount>{std::get<I>(forms).name...};
}(Indices{});

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename Case, typename T>
T readValue(const Json::ObjectReader& in, const Field<Case, T>& field) {
    if constexpr (IsOptional<T>::value) return in.getOptional<typename T::value_type>(field.key);
    else return in.get<T>(field.key);
}

template <std::size_t I>
Json::Out writeCase(const M::Value& value) {
    const auto& [name, fields] = std::get<I>(forms);
    const auto& message = std::get<I>(value);
    Json::ObjectWriter values;
    std::apply([&](const auto&... field) { (values.set(field.key, message.*field.member), ...); }, fields);
    return Json::caseValue(name, values.take());
}

template <std::size_t I>
RemoteMessage readCase(const Json::ObjectReader& in) {
    using Case = std::variant_alternative_t<I, M::Value>;
    // Braced initialisation reads the values in the table's order, which is the order of the members.
    return std::apply([&](const auto&... field) { return RemoteMessage(Case{readValue(in, field)...}); },
                      std::get<I>(forms).fields);
}

constexpr auto writers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Json::Out (*)(const M::Value&), caseCount>{&writeCase<I>...};
}(Indices{});

constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<RemoteMessage (*)(const Json::ObjectReader&), caseCount>{&readCase<I>...};
}(Indices{});

}  // namespace

std::string_view RemoteMessage::caseName() const { return caseNames[value.index()]; }

Json::Out RemoteMessage::toJson() const { return writers[value.index()](value); }

RemoteMessage RemoteMessage::fromJson(const Json::Value& json) {
    const auto found = Json::readCase(json, caseNames);
    return readers[found.index](found.values);
}

}  // namespace kelderin
