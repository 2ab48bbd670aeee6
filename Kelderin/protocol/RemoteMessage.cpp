#include "Kelderin/protocol/RemoteMessage.h"

#include "Kelderin/base/JsonFields.h"

#include <tuple>

namespace kelderin {

namespace {

using M = RemoteMessage;

using Json::field;
using Json::form;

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

using Cases = Json::CaseTable<M::Value, forms>;
static_assert(Cases::count == 47);

}  // namespace

std::string_view RemoteMessage::caseName() const { return Cases::names[value.index()]; }

Json::Out RemoteMessage::toJson() const { return Cases::write(value); }

RemoteMessage RemoteMessage::fromJson(const Json::Value& json) { return Cases::read(json); }

}  // namespace kelderin
