#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/base/Json.h"
#include "Kelderin/protocol/HostRecords.h"
#include "Kelderin/protocol/InputEvent.h"
#include "Kelderin/protocol/ScreenChrome.h"
#include "Kelderin/protocol/ScreenEdge.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace kelderin {

// Every control message between a host and a peer, in both directions. A message travels as one JSON object
// with a single member named by its case, holding an object of the case's values ("_0" for an unlabelled
// one, {} for none). Only MessageCodec turns messages into bytes and back.
//
//     RemoteMessage ping = RemoteMessage::Ping{nonce};
//     if (const auto* pong = std::get_if<RemoteMessage::Pong>(&message.value)) ...
//
// The type enforces no ranges or lengths; each receiver checks what it uses.
struct RemoteMessage {
    // Members stand in the order of their JSON values; equality is member-wise (a NaN never equals itself).
    struct PairRequest {
        Bytes proof;
        std::string deviceName;
        friend bool operator==(const PairRequest&, const PairRequest&) = default;
    };
    struct PairResult {
        bool accepted = false;
        std::string reason;
        friend bool operator==(const PairResult&, const PairResult&) = default;
    };
    struct Authorized {
        friend bool operator==(const Authorized&, const Authorized&) = default;
    };
    struct StartStream {
        std::int64_t maxPixelWidth = 0;
        friend bool operator==(const StartStream&, const StartStream&) = default;
    };
    struct StopStream {
        friend bool operator==(const StopStream&, const StopStream&) = default;
    };
    struct ShowCursor {
        bool show = false;  // _0
        friend bool operator==(const ShowCursor&, const ShowCursor&) = default;
    };
    struct RequestKeyframe {
        friend bool operator==(const RequestKeyframe&, const RequestKeyframe&) = default;
    };
    struct StreamStarted {
        std::int64_t width = 0;
        std::int64_t height = 0;
        friend bool operator==(const StreamStarted&, const StreamStarted&) = default;
    };
    struct Displays {
        std::vector<DisplayInfo> displays;  // _0
        friend bool operator==(const Displays&, const Displays&) = default;
    };
    struct SelectDisplay {
        std::uint32_t id = 0;
        friend bool operator==(const SelectDisplay&, const SelectDisplay&) = default;
    };
    struct StreamError {
        std::string reason;
        friend bool operator==(const StreamError&, const StreamError&) = default;
    };
    struct ClickLanded {
        double x = 0;
        double y = 0;
        friend bool operator==(const ClickLanded&, const ClickLanded&) = default;
    };
    struct OpenKeyboard {
        friend bool operator==(const OpenKeyboard&, const OpenKeyboard&) = default;
    };
    struct FieldText {
        std::optional<std::string> text;
        std::string note;
        friend bool operator==(const FieldText&, const FieldText&) = default;
    };
    struct SelectingText {
        bool selecting = false;  // _0
        friend bool operator==(const SelectingText&, const SelectingText&) = default;
    };
    struct RemoteAccess {
        std::optional<std::string> host;
        std::uint16_t port = 0;
        std::optional<std::string> ipv6;
        friend bool operator==(const RemoteAccess&, const RemoteAccess&) = default;
    };
    struct WakeInfo {
        std::string hardware;
        std::string ip;
        std::string broadcast;
        friend bool operator==(const WakeInfo&, const WakeInfo&) = default;
    };
    struct Alert {
        std::string source;
        std::string kind;
        std::string title;
        std::string body;
        friend bool operator==(const Alert&, const Alert&) = default;
    };
    struct AgentAsk {
        std::string id;
        std::string title;
        std::string body;
        friend bool operator==(const AgentAsk&, const AgentAsk&) = default;
    };
    struct Clipboard {
        std::string text;
        friend bool operator==(const Clipboard&, const Clipboard&) = default;
    };
    struct Ping {
        std::uint64_t nonce = 0;
        friend bool operator==(const Ping&, const Ping&) = default;
    };
    struct Pong {
        std::uint64_t nonce = 0;
        friend bool operator==(const Pong&, const Pong&) = default;
    };
    struct Input {
        InputEvent event;  // _0
        friend bool operator==(const Input&, const Input&) = default;
    };
    struct FitDisplay {
        std::int64_t width = 0;
        std::int64_t height = 0;
        friend bool operator==(const FitDisplay&, const FitDisplay&) = default;
    };
    struct PressNamed {
        std::string name;  // _0
        friend bool operator==(const PressNamed&, const PressNamed&) = default;
    };
    struct PressedNamed {
        std::string name;
        friend bool operator==(const PressedNamed&, const PressedNamed&) = default;
    };
    struct StreamPrefs {
        std::int64_t fps = 0;
        bool tenBit = false;
        friend bool operator==(const StreamPrefs&, const StreamPrefs&) = default;
    };
    struct FindFiles {
        std::string query;
        friend bool operator==(const FindFiles&, const FindFiles&) = default;
    };
    struct FoundFiles {
        std::vector<FoundFile> files;  // _0
        friend bool operator==(const FoundFiles&, const FoundFiles&) = default;
    };
    struct FetchFile {
        std::string path;
        friend bool operator==(const FetchFile&, const FetchFile&) = default;
    };
    struct MenuRequest {
        friend bool operator==(const MenuRequest&, const MenuRequest&) = default;
    };
    struct OpenURL {
        std::string url;  // _0
        friend bool operator==(const OpenURL&, const OpenURL&) = default;
    };
    struct Menu {
        std::string app;
        std::vector<MenuNode> items;
        friend bool operator==(const Menu&, const Menu&) = default;
    };
    struct PressMenu {
        std::vector<std::string> path;
        friend bool operator==(const PressMenu&, const PressMenu&) = default;
    };
    struct AlertReply {
        std::string id;
        bool allow = false;
        friend bool operator==(const AlertReply&, const AlertReply&) = default;
    };
    struct HealthRequest {
        bool on = false;  // _0
        friend bool operator==(const HealthRequest&, const HealthRequest&) = default;
    };
    struct Health {
        MacHealth health;  // _0
        friend bool operator==(const Health&, const Health&) = default;
    };
    struct Preview {
        Bytes jpeg;  // _0
        friend bool operator==(const Preview&, const Preview&) = default;
    };
    struct Recap {
        std::vector<std::string> lines;  // _0
        friend bool operator==(const Recap&, const Recap&) = default;
    };
    struct PointerEdge {
        ScreenEdge side = ScreenEdge::left;
        double along = 0;
        friend bool operator==(const PointerEdge&, const PointerEdge&) = default;
    };
    struct ScreenChrome {
        kelderin::ScreenChrome chrome;  // _0
        friend bool operator==(const ScreenChrome&, const ScreenChrome&) = default;
    };
    struct Curtain {
        bool raised = false;  // _0
        friend bool operator==(const Curtain&, const Curtain&) = default;
    };
    struct ControlsRequest {
        friend bool operator==(const ControlsRequest&, const ControlsRequest&) = default;
    };
    struct Controls {
        std::vector<std::string> names;  // _0
        friend bool operator==(const Controls&, const Controls&) = default;
    };
    struct PointerAt {
        double x = 0;
        double y = 0;
        double width = 0;
        double height = 0;
        friend bool operator==(const PointerAt&, const PointerAt&) = default;
    };
    struct Bye {
        std::string reason;
        friend bool operator==(const Bye&, const Bye&) = default;
    };
    struct RouteLog {
        std::string line;  // _0
        friend bool operator==(const RouteLog&, const RouteLog&) = default;
    };

    // The cases in declaration order; the wire carries names, never this index.
    using Value = std::variant<PairRequest, PairResult, Authorized, StartStream, StopStream, ShowCursor,
                               RequestKeyframe, StreamStarted, Displays, SelectDisplay, StreamError, ClickLanded,
                               OpenKeyboard, FieldText, SelectingText, RemoteAccess, WakeInfo, Alert, AgentAsk,
                               Clipboard, Ping, Pong, Input, FitDisplay, PressNamed, PressedNamed, StreamPrefs,
                               FindFiles, FoundFiles, FetchFile, MenuRequest, OpenURL, Menu, PressMenu, AlertReply,
                               HealthRequest, Health, Preview, Recap, PointerEdge, ScreenChrome, Curtain,
                               ControlsRequest, Controls, PointerAt, Bye, RouteLog>;
    static_assert(std::variant_size_v<Value> == 47);

    template <typename Case>
        requires std::is_constructible_v<Value, Case>
    RemoteMessage(Case message) : value(std::move(message)) {}

    // The case's JSON name ("pairRequest"), for logs.
    std::string_view caseName() const;

    // Writing the document (Json::dump) fails for a NaN or infinite Double anywhere in it.
    Json::Out toJson() const;
    // Throws JsonError for anything but exactly one known case with all its required values.
    static RemoteMessage fromJson(const Json::Value& json);

    friend bool operator==(const RemoteMessage&, const RemoteMessage&) = default;

    Value value;
};

}  // namespace kelderin
