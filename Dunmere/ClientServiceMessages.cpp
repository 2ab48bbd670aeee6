#include "Dunmere/ClientService.h"

#include "Dunmere/ClientServiceDetail.h"
#include "Dunmere/MacViewer/LinkTexts.h"
#include "Dunmere/MacViewer/SharedOutbox.h"

#include "Kelderin/base/UUID.h"
#include "Kelderin/base/Unicode.h"
#include "Kelderin/channels/ClipboardSync.h"
#include "Kelderin/channels/MacSound.h"
#include "Kelderin/protocol/Channel.h"
#include "Kelderin/routes/WakeOnLAN.h"
#include "Platform/Files/PrivateFolder.h"

#include <algorithm>

namespace dunmere {

using clientServiceDetail::macEndedReason;

void ClientService::handleReceivedFile(const std::filesystem::path& path,
                                       const kelderin::FileTransfer::Manifest& manifest) {
    const std::string savedName = path.filename().string();
    // Only a picture is the Mac's clipboard; a file that merely carries the name is kept like any other.
    if (kelderin::FileTransfer::isClipboardName(manifest.name) && env_.pasteboard->writeImageFile(path)) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        clipboardNotice = std::string("Image copied on Mac");
        return;
    }
    if (ClientService* target = forwardFilesTo.data()) {
        forwardFilesTo = nullptr;
        forwardFile(path, *target);
        clipboardNotice = "Sending " + savedName + " to " + target->connectedMac().value_or("the other Mac");
        return;
    }
    clipboardNotice = "Saved " + savedName + " from Mac";
}

void ClientService::forwardFile(const std::filesystem::path& file, ClientService& target) {
    // The copy is made off the main thread: a large file would otherwise freeze the window while it copies.
    if (!forwardWork_) forwardWork_ = std::make_unique<kelderin::SerialQueue>("farlink.forward");
    forwardWork_->post([file, scratch = env_.scratchFolder, outboxPath = outboxFolder(), mainQueue = env_.mainQueue,
                        target = QPointer<ClientService>(&target)]() mutable {
        // A copy nobody else can swap before it goes, so later changes to the received file do not reach the
        // other Mac; without one, the received file itself is sent.
        const platform::PrivateFolder outbox(outboxPath);
        const platform::PrivateFolder folder(outbox.path() / kelderin::UUID::random().text());
        std::optional<std::filesystem::path> copy;
        if (platform::PrivateFolder(scratch).ensure() && outbox.ensure())
            copy = folder.copyNew(file.filename().string(), file);
        if (!copy) {
            std::error_code ignored;
            std::filesystem::remove(folder.path(), ignored);
        }
        mainQueue->post([file, copy, target = std::move(target)] {
            const auto removeCopy = [copy] {
                std::error_code ignored;
                std::filesystem::remove(*copy, ignored);
                std::filesystem::remove(copy->parent_path(), ignored);
            };
            if (!target) {
                if (copy) removeCopy();
                return;
            }
            if (copy) target->files().sendFile(*copy, removeCopy);
            else target->files().sendFile(file);
        });
    });
}

void ClientService::sendInput(const kelderin::InputEvent& event) {
    if (!authorized() || !event.isValid()) return;
    if (!event.needsNoScreen() && (!streaming() || !streamSize())) return;
    if (peer) peer->send(kelderin::RemoteMessage::Input{event});
    using E = kelderin::InputEvent;
    const bool clearsEcho = std::visit(
        []<typename Case>(const Case& kind) {
            if constexpr (std::is_same_v<Case, E::Key>) {
                // Delete alone edits the echoed line; anything else typed moves on from it.
                constexpr std::uint16_t deleteKey = 51;
                return !(kind.code == deleteKey && kind.modifiers.isEmpty());
            }
            return std::is_same_v<Case, E::Click> || std::is_same_v<Case, E::Drag> ||
                   std::is_same_v<Case, E::PressHere> || std::is_same_v<Case, E::DragHere> ||
                   std::is_same_v<Case, E::RightDrag> || std::is_same_v<Case, E::WindowDrag> ||
                   std::is_same_v<Case, E::SelectDrag>;
        },
        event.value);
    if (clearsEcho) clearFieldEcho();
}

void ClientService::clearFieldEcho() {
    if (!typedLine().empty()) typedLine = "";
    if (!fieldNote().empty()) fieldNote = "";
}

std::optional<kelderin::Bytes> ClientService::pasteboardImagePNG() const {
    if (env_.pasteboard->text()) return std::nullopt;
    return env_.pasteboard->imagePNG();
}

void ClientService::sendClipboard() {
    if (!authorized() || !peer) return;
    if (const std::optional<kelderin::Bytes> image = pasteboardImagePNG()) {
        if (image->size() > maxClipboardImageBytes) {
            clipboardNotice = std::string("Image too large (20 MB max)");
            return;
        }
        // A private file, gone once its transfer no longer needs it: the image is nobody else's to read.
        const auto file =
            platform::PrivateFolder(env_.scratchFolder).writeNew(kelderin::ClipboardSync::newImageName(), *image);
        if (!file) return;
        files_->sendFile(*file, [path = *file] { ::unlink(path.c_str()); });
        clipboardNotice = std::string("Sending image to Mac clipboard");
        return;
    }
    const std::optional<std::string> text = env_.pasteboard->text();
    if (!text) {
        clipboardNotice = std::string("Nothing copied on this iPhone");
        return;
    }
    if (!kelderin::ClipboardSync::shouldSend(*text, std::nullopt)) {
        clipboardNotice = std::string("Too large to send (max 48 KB of text)");
        return;
    }
    lastClipboard = *text;
    peer->send(kelderin::RemoteMessage::Clipboard{*text});
    clipboardNotice = std::string("Sent to Mac clipboard");
}

void ClientService::receiveAlert(const kelderin::RemoteMessage::Alert& alert) {
    auto list = alerts();
    list.insert(list.begin(), {kelderin::UUID::random(), alert.source, alert.title, alert.body,
                               kelderin::Date::now(*env_.clock)});
    if (list.size() > keptAlerts) list.resize(keptAlerts);
    alerts = std::move(list);
    env_.notices->post(alert.title, alert.body);
}

void ClientService::receiveAgentAsk(const AgentAsk& ask) {
    const auto& open = agentAsks();
    if (std::any_of(open.begin(), open.end(), [&](const AgentAsk& known) { return known.id == ask.id; })) return;
    auto asks = open;
    asks.insert(asks.begin(), ask);
    std::vector<std::string> dropped;
    while (asks.size() > keptAlerts) {
        dropped.push_back(asks.back().id);
        asks.pop_back();
    }
    agentAsks = std::move(asks);
    for (const auto& id : dropped) env_.asks->withdraw(this, id);
    env_.asks->ask(this, ask.id, ask.title, ask.body, [weak = QPointer<ClientService>(this), id = ask.id](bool allow) {
        if (weak) weak->answerAgentAsk(id, allow);
    });
}

void ClientService::answerAgentAsk(const std::string& id, bool allow) {
    if (peer) peer->send({kelderin::RemoteMessage::AlertReply{id, allow}});
    auto asks = agentAsks();
    std::erase_if(asks, [&](const AgentAsk& ask) { return ask.id == id; });
    agentAsks = std::move(asks);
    env_.asks->withdraw(this, id);
}

void ClientService::shareAtSignIn() {
    std::vector<std::string> names;
    for (const auto& mac : paired()) names.push_back(mac.name());
    SharedOutbox(env_.groupContainer, env_.defaults).publishMacs(names);
    env_.mainQueue->postAfter(sharedOutboxDelay, [weak = QPointer<ClientService>(this)] {
        if (weak) weak->sendSharedOutbox();
    });
}

std::string_view ClientService::clipboardCut(std::string_view text) {
    const auto sendable = [](std::string_view prefix) { return kelderin::ClipboardSync::shouldSend(prefix, std::nullopt); };
    const std::string_view cut = kelderin::Unicode::prefixCharacters(text, kelderin::ClipboardSync::maxBytes);
    if (cut.empty() || sendable(cut)) return cut;
    // Escaped or wide characters push the message past the cap: keep the longest start that still fits.
    const auto characters = kelderin::Unicode::characters(cut);
    std::size_t fits = 0;
    std::size_t tooLong = characters.size();
    while (tooLong - fits > 1) {
        const std::size_t middle = fits + (tooLong - fits) / 2;
        const auto& last = characters[middle - 1];
        if (sendable(cut.substr(0, static_cast<std::size_t>(last.data() + last.size() - cut.data())))) fits = middle;
        else tooLong = middle;
    }
    if (fits == 0) return cut.substr(0, 0);
    const auto& last = characters[fits - 1];
    return cut.substr(0, static_cast<std::size_t>(last.data() + last.size() - cut.data()));
}

void ClientService::sendSharedOutbox() {
    if (!authorized() || !peer) return;
    for (const auto& item : SharedOutbox(env_.groupContainer, env_.defaults).drain()) {
        switch (item.kind) {
        case SharedOutbox::Item::Kind::url: peer->send({kelderin::RemoteMessage::OpenURL{item.value}}); break;
        case SharedOutbox::Item::Kind::text: {
            const auto text = clipboardCut(item.value);
            // An empty text would only blank the Mac's clipboard.
            if (text.empty()) continue;
            peer->send({kelderin::RemoteMessage::Clipboard{std::string(text)}});
            break;
        }
        case SharedOutbox::Item::Kind::file: files_->sendFile(item.file); break;
        }
        clipboardNotice = sharedNotice;
    }
}

void ClientService::handleMessage(const kelderin::RemoteMessage& message, const FoundMac& dialTarget) {
    using M = kelderin::RemoteMessage;
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, M::PairResult>) {
                handlePairResult(m, dialTarget);
            } else if constexpr (std::is_same_v<T, M::Authorized>) {
                didSignIn(dialTarget.name);
            } else if constexpr (std::is_same_v<T, M::StreamStarted>) {
                streamSize = kelderin::Size{double(m.width), double(m.height)};
            } else if constexpr (std::is_same_v<T, M::Displays>) {
                handleDisplays(m.displays);
            } else if constexpr (std::is_same_v<T, M::StreamError>) {
                streamError = m.reason;
            } else if constexpr (std::is_same_v<T, M::ClickLanded>) {
                landed = kelderin::Point{m.x, m.y};
                landedToken = landedToken() + 1;
            } else if constexpr (std::is_same_v<T, M::OpenKeyboard>) {
                openKeyboardToken = openKeyboardToken() + 1;
            } else if constexpr (std::is_same_v<T, M::FieldText>) {
                typedLine = m.text.value_or("");
                fieldNote = m.note;
            } else if constexpr (std::is_same_v<T, M::SelectingText>) {
                selectingText = m.selecting;
            } else if constexpr (std::is_same_v<T, M::RemoteAccess>) {
                handleRemoteAccess(m);
            } else if constexpr (std::is_same_v<T, M::WakeInfo>) {
                handleWakeInfo(m);
            } else if constexpr (std::is_same_v<T, M::Clipboard>) {
                handleClipboardText(m.text);
            } else if constexpr (std::is_same_v<T, M::Health>) {
                handleHealth(m.health);
            } else if constexpr (std::is_same_v<T, M::Ping>) {
                if (peer) peer->send({M::Pong{m.nonce}});
            } else if constexpr (std::is_same_v<T, M::Pong>) {
                handlePong(m.nonce);
            } else if constexpr (std::is_same_v<T, M::PressedNamed>) {
                clipboardNotice = m.name.empty() ? std::string("Nothing with that name on the Mac") : "Pressed " + m.name;
            } else if constexpr (std::is_same_v<T, M::FoundFiles>) {
                foundFiles = m.files;
                searchingMac = false;
            } else if constexpr (std::is_same_v<T, M::Menu>) {
                menuApp = m.app;
                menuItems = m.items;
            } else if constexpr (std::is_same_v<T, M::Preview>) {
                preview = m.jpeg;
                previewAt = kelderin::Date::now(*env_.clock);
            } else if constexpr (std::is_same_v<T, M::Recap>) {
                recap = m.lines;
            } else if constexpr (std::is_same_v<T, M::PointerEdge>) {
                pushedEdge = m.side;
                pushedEdgeToken = pushedEdgeToken() + 1;
            } else if constexpr (std::is_same_v<T, M::ScreenChrome>) {
                chrome = m.chrome;
            } else if constexpr (std::is_same_v<T, M::Curtain>) {
                curtainOn = m.raised;
            } else if constexpr (std::is_same_v<T, M::Controls>) {
                macControls = m.names;
            } else if constexpr (std::is_same_v<T, M::PointerAt>) {
                const viewer::MacPointer at{m.x, m.y, m.width, m.height};
                if (macPointer() != at) macPointer = at;
            } else if constexpr (std::is_same_v<T, M::Alert>) {
                if (authorized()) receiveAlert(m);
            } else if constexpr (std::is_same_v<T, M::AgentAsk>) {
                if (authorized()) receiveAgentAsk({m.id, m.title, m.body});
            } else if constexpr (std::is_same_v<T, M::Bye>) {
                if (!problem()) problem = LinkTexts::macEnded(m.reason);
                macSaidBye = true;
                dropReason = macEndedReason(m.reason);
            }
            // The requests only a viewer sends are ignored.
        },
        message.value);
}

void ClientService::handleChannel(kelderin::Channel channel, const kelderin::Bytes& data) {
    switch (channel) {
    case kelderin::Channel::audio:
        if (!soundOn() || !streaming()) return;
        if (const auto frame = kelderin::MacSound::Frame::read(data)) sound_->handle(*frame);
        return;
    case kelderin::Channel::files:
        files_->handle(data);
        return;
    case kelderin::Channel::terminal:
        if (const auto message = kelderin::TerminalMessage::decode(data)) handleTerminal(*message);
        return;
    default:
        // The console and the drive channels are the host's business.
        return;
    }
}

void ClientService::handleTerminal(const kelderin::TerminalMessage& message) {
    using T = kelderin::TerminalMessage;
    if (const auto* data = std::get_if<T::Data>(&message.value)) {
        if (terminalOutput) terminalOutput(data->bytes);
    } else if (const auto* exited = std::get_if<T::Exited>(&message.value)) {
        terminalNote = std::string(exited->code == -2   ? terminalOffText
                                   : exited->code == -1 ? terminalNoShellText
                                                        : terminalEndedText);
    }
}

void ClientService::handleDisplays(const std::vector<kelderin::DisplayInfo>& list) {
    displays = list;
    if (!currentDisplayID() && !list.empty()) {
        const auto main = std::find_if(list.begin(), list.end(), [](const auto& display) { return display.isMain; });
        currentDisplayID = (main != list.end() ? *main : list.front()).id;
    }
    const auto remembered = rememberedDisplay();
    if (!remembered || currentDisplayID() == remembered) return;
    if (std::any_of(list.begin(), list.end(), [&](const auto& display) { return display.id == *remembered; }))
        selectDisplay(*remembered);
}

void ClientService::handleClipboardText(const std::string& text) {
    if (text.size() > maxClipboardTextBytes) return;
    lastClipboard = text;
    lastFromMac = text;
    env_.pasteboard->writeText(text);
    clipboardNotice = std::string("Copied on Mac");
}

void ClientService::handleHealth(const kelderin::MacHealth& reading) {
    std::optional<double> disk;
    if (reading.diskTotalGB && *reading.diskTotalGB > 0)
        disk = std::clamp(1.0 - reading.diskFreeGB / *reading.diskTotalGB, 0.0, 1.0);
    const kelderin::Date now = kelderin::Date::now(*env_.clock);
    healthHistory.update([&](std::deque<HealthSample>& history) {
        history.push_back({now, reading.cpu, reading.memoryUsed, disk, linkQuality()});
        // Trimmed from the front: the oldest go first, whether by age or by number.
        while (history.size() > maxHealthSamples ||
               now.sinceReference - history.front().at.sinceReference > healthWindow)
            history.pop_front();
    });
    health = reading;
    if (reading.owner && !reading.owner->empty() && env_.defaults->string(ownerNameKey).value_or("").empty())
        env_.defaults->set(ownerNameKey, *reading.owner);
}

std::optional<kelderin::TrustedDevice> ClientService::signedInMac() const {
    if (!authorized() || !peer || !peer->peerIdentityKey()) return std::nullopt;
    return trust_.device(*peer->peerIdentityKey());
}

void ClientService::handleRemoteAccess(const kelderin::RemoteMessage::RemoteAccess& access) {
    const auto mac = signedInMac();
    if (!mac) return;
    std::optional<std::string> hostPart = access.host;
    if (!hostPart && mac->remoteAddress) {
        // The stored address without its port.
        const QStringList pieces = QString::fromStdString(*mac->remoteAddress).split(':', Qt::SkipEmptyParts);
        hostPart = pieces.mid(0, pieces.size() - 1).join(':').toStdString();
    }
    std::optional<std::string> address;
    if (hostPart && !hostPart->empty())
        address = QString::fromStdString(*hostPart + ":" + std::to_string(access.port)).trimmed().toStdString();
    try {
        trust_.update(mac->id(), [&](kelderin::TrustedDevice& device) {
            if (address) device.remoteAddress = address;
            device.remoteIPv6 = access.ipv6;
        });
    } catch (const std::exception&) {
        // Learnt again at the next sign-in.
    }
    paired = trust_.devices();
}

void ClientService::handleWakeInfo(const kelderin::RemoteMessage::WakeInfo& wake) {
    const auto mac = signedInMac();
    if (!mac || !kelderin::WakeOnLAN::parseMAC(wake.hardware)) return;
    try {
        trust_.update(mac->id(), [&](kelderin::TrustedDevice& device) {
            device.wakeHardware = wake.hardware;
            device.wakeIP = wake.ip;
            device.wakeBroadcast = wake.broadcast;
        });
    } catch (const std::exception&) {
        // Learnt again at the next sign-in.
    }
    paired = trust_.devices();
}

}  // namespace dunmere
