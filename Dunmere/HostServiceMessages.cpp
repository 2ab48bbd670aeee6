// What an authorized phone asks of the host, and the hooks of the file desk, terminal and clipboard.
#include "Dunmere/HostService.h"

#include "Dunmere/ClaudeAlertRelay.h"
#include "Dunmere/TerminalHost.h"
#include "Dunmere/host/FileSearch.h"
#include "Kelderin/base/Unicode.h"
#include "Kelderin/channels/FileDesk.h"
#include "Kelderin/channels/MacSound.h"
#include "Kelderin/channels/MountTable.h"
#include "Kelderin/security/SessionPolicy.h"

#include <QPointer>
#include <QUrl>

#include <type_traits>

namespace dunmere {

using kelderin::Permissions;
using kelderin::PeerConnection;
using kelderin::RemoteMessage;
namespace SessionPolicy = kelderin::SessionPolicy;

namespace {

constexpr const char* noScreenText =
    "Screen viewing is off for this iPhone. Turn it on in Ostrel Host \u203a Your iPhones \u203a Access.";
constexpr const char* viewOnlyText = "this iPhone is view-only (Access settings)";
constexpr const char* codeUsedText =
    "that code was already used. Click \u201cPair a new iPhone\u2026\u201d for a new one";
constexpr std::size_t logTextLimit = 80;

}  // namespace

void HostService::handleAuthorized(const Connection& connection, const RemoteMessage& message) {
    const auto allowed = [this](Permissions permission) { return peerAllowed_.contains(permission); };
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, RemoteMessage::StartStream>) {
                if (!allowed(Permissions::screen)) return connection->send(RemoteMessage::StreamError{noScreenText});
                startStream(int(std::clamp<std::int64_t>(m.maxPixelWidth, 0, 1 << 16)), connection);
            } else if constexpr (std::is_same_v<M, RemoteMessage::ShowCursor>) {
                if (streamer_) streamer_->setCursorVisible(m.show);
            } else if constexpr (std::is_same_v<M, RemoteMessage::SelectDisplay>) {
                selectedDisplay_ = m.id;
                if (streamer_) restartStream(connection);
            } else if constexpr (std::is_same_v<M, RemoteMessage::Clipboard>) {
                clipboard_->writeString(m.text);
            } else if constexpr (std::is_same_v<M, RemoteMessage::Ping>) {
                connection->send(RemoteMessage::Pong{m.nonce});
            } else if constexpr (std::is_same_v<M, RemoteMessage::Pong>) {
                const auto now = std::int64_t(env_.clock->now() * 1000);
                delay_->with([&](kelderin::LinkDelay& delay) { delay.received(std::int64_t(m.nonce), now); });
            } else if constexpr (std::is_same_v<M, RemoteMessage::Input>) {
                if (!allowed(Permissions::control)) return ignoreInput(viewOnlyText);
                handleInput(m.event, connection);
            } else if constexpr (std::is_same_v<M, RemoteMessage::PressNamed>) {
                if (!allowed(Permissions::control)) return;
                const std::string name(kelderin::Unicode::prefixCharacters(m.name, maxNamedControl));
                const auto title = env_.namedControls->pressControlNamed(name);
                connection->send(RemoteMessage::PressedNamed{title.value_or("")});
                if (title) peerLog("named control", "Pressed \u201c" + SessionPolicy::cleanText(*title, logTextLimit) + "\u201d by name");
                else peerLog("named control", "No control named \u201c" + SessionPolicy::cleanText(name, logTextLimit) + "\u201d");
            } else if constexpr (std::is_same_v<M, RemoteMessage::StreamPrefs>) {
                streamFPS_ = (m.fps == 30 || m.fps == 60 || m.fps == 120) ? int(m.fps) : 30;
                streamTenBit_ = m.tenBit;
            } else if constexpr (std::is_same_v<M, RemoteMessage::FindFiles>) {
                if (!allowed(Permissions::files) || !searches_.allow(env_.clock->monotonic()))
                    return connection->send(RemoteMessage::FoundFiles{});
                env_.fileSearch->findFiles(m.query, [weak = std::weak_ptr(connection)](std::vector<kelderin::FoundFile> found) {
                    if (auto connection = weak.lock()) connection->send(RemoteMessage::FoundFiles{std::move(found)});
                });
            } else if constexpr (std::is_same_v<M, RemoteMessage::FetchFile>) {
                if (allowed(Permissions::files)) fetchFile(m.path);
            } else if constexpr (std::is_same_v<M, RemoteMessage::OpenURL>) {
                if (allowed(Permissions::control)) openLink(m.url);
            } else if constexpr (std::is_same_v<M, RemoteMessage::PressMenu>) {
                if (!allowed(Permissions::control) || m.path.size() > maxMenuPath) return;
                if (!env_.pressMenuPath(m.path)) return;
                std::string joined;
                for (const auto& title : m.path)
                    joined += (joined.empty() ? "" : " \u203a ") + SessionPolicy::cleanText(title, logTextLimit);
                peerLog("menu", "Menu: " + joined);
            } else if constexpr (std::is_same_v<M, RemoteMessage::AlertReply>) {
                if (allowed(Permissions::control)) answerAgent(m.id, m.allow);
            } else if constexpr (std::is_same_v<M, RemoteMessage::HealthRequest>) {
                requestHealth(m.on, connection);
            } else if constexpr (std::is_same_v<M, RemoteMessage::Curtain>) {
                if (allowed(Permissions::control)) setCurtain(m.raised, connection);
            } else if constexpr (std::is_same_v<M, RemoteMessage::Bye>) {
                log("iPhone said bye: " + SessionPolicy::cleanText(m.reason, logTextLimit));
            } else if constexpr (std::is_same_v<M, RemoteMessage::RouteLog>) {
                peerLog("route log", "iPhone: " + SessionPolicy::cleanText(m.line, logTextLimit));
            } else if constexpr (std::is_same_v<M, RemoteMessage::StopStream>) {
                stopStream();
            } else if constexpr (std::is_same_v<M, RemoteMessage::RequestKeyframe>) {
                if (streamer_) streamer_->requestKeyframe();
            } else if constexpr (std::is_same_v<M, RemoteMessage::MenuRequest>) {
                if (!allowed(Permissions::control)) return;
                auto menus = env_.readMenuBar();
                // An application too slow to list its menus is not an application without menus: no answer.
                if (!menus) {
                    if (!std::exchange(slowMenusLogged_, true))
                        log("Couldn't read the menus: the application in front didn't answer in time");
                    return;
                }
                connection->send(RemoteMessage::Menu{std::move(menus->application), std::move(menus->items)});
            } else if constexpr (std::is_same_v<M, RemoteMessage::ControlsRequest>) {
                if (allowed(Permissions::control))
                    connection->send(RemoteMessage::Controls{env_.namedControls->listControlNames()});
            } else if constexpr (std::is_same_v<M, RemoteMessage::PairRequest>) {
                if (remotePeer_) return;
                if (!gate_.isOpen()) return connection->send(RemoteMessage::PairResult{false, codeUsedText});
                handlePairRequest(m.proof, m.deviceName, connection);
            }
            // fitDisplay and every kind only the host sends: ignored.
        },
        message.value);
}

// MARK: Agent answers, links, files

void HostService::answerAgent(const std::string& id, bool allow) {
    if (id.empty()) return;
    // Only a question this session was asked, once: an answer is a key press in a window of this computer.
    if (!claudeRelay_ || !claudeRelay_->takeQuestion(id))
        return log("Ignored an agent answer to no open question");
    const std::string project = ClaudeAlertRelay::projectOf(id);
    if (project.empty()) return;
    const std::string shown = SessionPolicy::cleanText(project, logTextLimit);
    if (env_.answerAgentWindow(project, allow))
        peerLog("agent answer", std::string(allow ? "Allowed" : "Declined") + " agent in " + shown);
    else peerLog("agent answer", "Couldn't find the agent window for " + shown);
}

void HostService::openLink(const std::string& text) {
    // Strict parsing, and only web links with a host: a file, mail or custom-scheme link could start a
    // program on this computer.
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid()) return;
    const std::string scheme = url.scheme().toLower().toStdString();
    if ((scheme != "http" && scheme != "https") || url.host().isEmpty()) return;
    // Scheme and host only: the rest of a link may carry tokens that have no place in the log.
    const std::string shown =
        scheme + "://" + SessionPolicy::cleanText(url.host(QUrl::FullyEncoded).toStdString(), logTextLimit);
    // The phone is told nothing either way: the message has no answer.
    if (!linksOpened_.allow(env_.clock->monotonic()))
        return peerLog("link", "Didn't open a link from the iPhone (" + shown + "): at most " +
                                   std::to_string(linksPerMinute) + " links a minute");
    env_.workspace->openLink(url.toString(QUrl::FullyEncoded).toStdString());
    peerLog("link", "Opened a link from the iPhone (" + shown + ")");
}

void HostService::fetchFile(const std::string& path) {
    const std::string asked = SessionPolicy::cleanText(std::filesystem::path(path).filename().string(), logTextLimit);
    // The desk keeps the file for the device that asked, whoever connects meanwhile.
    const std::string device = peerID_.value_or("?");
    // Each offer waits for the phone's answer; a phone that asks and never answers gets no more than a few of one
    // file system's files, so offers held up by a mount that stopped answering hold back no other disk's. Counted
    // first against the file system the path names (from its text), with the checks under way there, and again on
    // the one the check found it leads to.
    const auto named = kelderin::MountTable::process().mountOf(path);
    const dev_t namedFileSystem = named ? named->device : 0;
    if (files_->unanswered(device, namedFileSystem) + env_.fileSearch->checking(namedFileSystem) >= maxUnansweredFetches)
        return refuseFetch(asked, unansweredFetchesText);
    // Looked at off the main thread: the file may sit on a disk or mount that no longer answers.
    env_.fileSearch->fetch(path, [self = QPointer(this), asked, device](FileSearch::Fetched checked) {
        if (!self) return;
        if (const auto* reason = std::get_if<std::string>(&checked)) return self->refuseFetch(asked, *reason);
        auto& fetchable = std::get<FileSearch::Fetchable>(checked);
        if (self->files_->unanswered(device, fetchable.fileSystem) >= maxUnansweredFetches)
            return self->refuseFetch(asked, unansweredFetchesText);
        const std::string name = fetchable.path.filename().string();
        const std::string shown = SessionPolicy::cleanText(name, logTextLimit);
        // The desk hashes the open file, then lets it go until the phone accepts and opens it again only if it is
        // still that file: an offer nobody answers holds no descriptor. The line waits for the desk's verdict.
        const std::filesystem::path reopen = fetchable.path;
        self->files_->sendFile(
            std::move(fetchable.file), name,
            [self, shown, device](std::optional<std::string> refusal) {
                if (!self) return;
                if (refusal) self->peerLog("file request", "Couldn't send " + shown + " to the iPhone: " + *refusal);
                else if (self->files_->isAttachedTo(device))
                    self->recordLog("file request", "Sent " + shown + " to the iPhone (Find on Mac)");
                else self->peerLog("file request", shown + " waits for the next connection of " + device + " (Find on Mac)");
            },
            reopen, device);
    });
}

void HostService::refuseFetch(const std::string& shown, const std::string& reason) {
    // The phone is told nothing of a refused fetch, as of any other: the owner's log says why.
    peerLog("file request", "Didn't send " + shown + " to the iPhone (Find on Mac): " + reason);
}

void HostService::sendGivenUp(const kelderin::TransferProgress& row) {
    peerLog("file request", "Stopped sending " + SessionPolicy::cleanText(row.name, logTextLimit) + " to the iPhone: " +
                                row.state.text);
}

void HostService::offerFile(const kelderin::FileTransfer::Manifest& manifest, std::function<void(bool)> reply) {
    if (!peerAllowed_.contains(Permissions::files)) return reply(false);
    if (kelderin::FileTransfer::isClipboardName(manifest.name)) return reply(manifest.size <= maxClipboardImage);
    FileOffer offer{manifest.id, manifest.name, manifest.size, {}};
    // Each reply answers its own offer once, then shows the next waiting one.
    offer.reply = [self = QPointer(this), reply = std::move(reply), answered = std::make_shared<bool>(false)](bool accept) {
        if (std::exchange(*answered, true)) return;
        if (self) {
            self->fileOffer_.reset();
            Q_EMIT self->fileOfferChanged();
        }
        reply(accept);
        if (self) self->showNextOffer();
    };
    waitingOffers_.push_back(std::move(offer));
    if (!fileOffer_) showNextOffer();
}

void HostService::showNextOffer() {
    if (fileOffer_ || waitingOffers_.empty()) return;
    fileOffer_ = std::move(waitingOffers_.front());
    waitingOffers_.pop_front();
    Q_EMIT fileOfferChanged();
}

void HostService::onFile(const std::filesystem::path& file, const kelderin::FileTransfer::Manifest& manifest) {
    if (kelderin::FileTransfer::isClipboardName(manifest.name)) {
        clipboard_->writeImage(file);
        return recordLog("received file", "Image from the iPhone copied to the clipboard");
    }
    publish(lastReceivedFile_, std::optional(file), &HostService::lastReceivedFileChanged);
    recordLog("received file", "Saved " + file.filename().string() + " from the iPhone");
}

void HostService::sendClipboardImage(const std::filesystem::path& file) {
    if (peer_ && authorized_ && peerAllowed_.contains(Permissions::files)) {
        auto opened = kelderin::FileDescriptor::openRegularForReading(file);
        // The desk reads through the descriptor, so the file itself can go at once.
        if (opened.isOpen()) files_->sendFile(std::move(opened), file.filename().string());
    }
    clipboard_->imageDone(file);
}

void HostService::sendTerminal(const std::string& device, const kelderin::TerminalMessage& message) {
    if (!authorized_ || !peer_ || peerID_ != device || !peerAllowed_.contains(Permissions::terminal)) return;
    peer_->sendChannel(kelderin::Channel::terminal, message.encode());
}

// MARK: Channels

void HostService::handleChannel(const Connection& connection, kelderin::Channel channel, const kelderin::Bytes& data) {
    if (connection != peer_ || !authorized_ || !peerID_) return;
    switch (channel) {
    case kelderin::Channel::audio:
        if (const auto frame = kelderin::MacSound::Frame::read(data);
            frame && frame->kind() == kelderin::MacSound::Frame::Kind::want)
            soundWanted_->set(frame->wanted());
        break;
    case kelderin::Channel::files:
        if (peerAllowed_.contains(Permissions::files)) files_->handle(data);
        break;
    case kelderin::Channel::terminal: {
        const auto message = kelderin::TerminalMessage::decode(data);
        if (!message) break;
        if (peerAllowed_.contains(Permissions::terminal)) env_.terminal->handle(*message, *peerID_);
        else connection->sendChannel(kelderin::Channel::terminal, kelderin::TerminalMessage{kelderin::TerminalMessage::Exited{-2}}.encode());
        break;
    }
    default:
        break;  // console and viewdrive: not offered by this host
    }
}

// MARK: Health and curtain

void HostService::requestHealth(bool on, const Connection& connection) {
    if (auto timer = std::exchange(healthTimer_, nullptr)) timer->cancel();
    if (!on) return;
    peerLog("health", "iPhone asked for health readings");
    connection->send(RemoteMessage::Health{env_.readHealth()});
    sendPreview(connection);
    healthTicks_ = 0;
    healthTimer_ = RepeatingTimer::start(*env_.mainQueue, healthInterval,
                                         [self = QPointer(this), weak = std::weak_ptr(connection)] {
                                             const auto connection = weak.lock();
                                             if (!self || !connection || !self->authorized_) return;
                                             connection->send(RemoteMessage::Health{self->env_.readHealth()});
                                             if (++self->healthTicks_ % previewEveryTicks == 0)
                                                 self->sendPreview(connection);
                                         });
}

void HostService::sendPreview(const Connection& connection) {
    if (!peerAllowed_.contains(Permissions::screen) || streamer_) return;
    // One still at a time, and none while the phone has not read what went before: a flood of health
    // requests would otherwise queue grabs and stills without bound.
    if (makingPreview_ || connection->unsent() > PeerConnection::unsentBound) return;
    makingPreview_ = true;
    env_.makePreview(selectedDisplay_, [self = QPointer(this), weak = std::weak_ptr(connection)](std::optional<kelderin::Bytes> jpeg) {
        if (self) self->makingPreview_ = false;
        if (auto connection = weak.lock(); connection && jpeg) connection->send(RemoteMessage::Preview{std::move(*jpeg)});
    });
}

void HostService::setCurtain(bool on, const Connection& connection) {
    env_.curtain->onLiftedAtMac = [self = QPointer(this), weak = std::weak_ptr(connection)] {
        if (!self) return;
        self->log("Curtain ended at the Mac (\u2303\u2325\u2318 Esc)");
        if (auto connection = weak.lock()) connection->send(RemoteMessage::Curtain{false});
    };
    // Only a change is the owner's record; a phone repeating itself is budgeted like any other line.
    const bool change = env_.curtain->isShown() != on;
    const auto write = [&](const std::string& text) {
        if (change) recordLog("curtain", text);
        else peerLog("curtain", text);
    };
    if (on) {
        env_.curtain->show();
        write("Curtain on: this Mac's screen is black");
    } else {
        env_.curtain->hide();
        write("Curtain off");
    }
    // The capture is rebuilt, so the curtain's windows are left out of the picture or taken back in.
    if (streamer_) restartStream(connection);
}

}  // namespace dunmere
