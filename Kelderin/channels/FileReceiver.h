#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"
#include "Kelderin/base/UUID.h"
#include "Kelderin/channels/FileDescriptor.h"
#include "Kelderin/channels/FileTransfer.h"
#include "Kelderin/channels/TransferProgress.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelderin {

// Where a file receiver runs: the queue it lives on and a worker queue for the whole-file check, which
// reads up to 20 GB and so never runs where the receiver lives. Tests give manual queues.
struct FileReceiverEnvironment {
    std::shared_ptr<Queue> mainQueue;  // none: the Qt main thread
    // Where whole files are checked and resume lists flushed; it must run its work in order. None: a
    // serial queue of the receiver's own.
    std::shared_ptr<Queue> workQueue;
    const Clock* clock = nullptr;  // none: the system clock; dates the partial data
    // The least the partial data may take before the oldest is deleted (see FileReceiver::partialCapFloor).
    std::int64_t partialCap = 0;  // 0: partialCapFloor
};

// The receiving end of every incoming file transfer of one file desk. It checks each offer, resumes a
// transfer whose partial copy is on disk, otherwise asks its owner, writes chunks straight to their place
// in a partial file, verifies every block when it is complete, checks the whole file and moves it into the
// receive folder under a name that is free, never replacing a file.
//
// Resume data sits in the hidden folder ".ostrel-partial" of the receive folder, named by the file's
// content digest, so a later offer of the same content from the same device continues from its last
// verified block, even after a restart. An offer from any other device goes to the accept rule and starts
// anew, so no device completes or probes for another's partial copy. Partial data that no offer has used
// for partialRetention is deleted, and the folder is kept under a cap: the larger of partialCapFloor and the
// largest file in progress, and maxPartialCopies copies, the data used longest ago going first. Everything but the whole-file check and
// the flushing of resume lists runs on the main queue; the partial folder and its files are opened
// relative to the receive folder without following a link.
class FileReceiver : public std::enable_shared_from_this<FileReceiver> {
public:
    using Send = std::function<void(Bytes message)>;
    using Reply = std::function<void(bool accept)>;
    using ShouldAccept = std::function<void(const FileTransfer::Manifest& manifest, Reply reply)>;
    using OnProgress = std::function<void(const TransferProgress& row)>;
    using OnFile = std::function<void(const std::filesystem::path& path, const FileTransfer::Manifest& manifest)>;
    using Environment = FileReceiverEnvironment;

    static constexpr const char* partialFolderName = ".ostrel-partial";
    static constexpr const char* resumeExtension = ".have";
    // Which device started the partial data, and when an offer last used it (JSON).
    static constexpr const char* ownerExtension = ".peer";
    static constexpr double partialRetention = 7 * 24 * 3600.0;  // seconds
    static constexpr double sweepInterval = 24 * 3600.0;         // seconds
    static constexpr std::int64_t partialCapFloor = std::int64_t{2} << 30;
    // Partial copies kept at most, however small: each sweep reads every one of them.
    static constexpr std::size_t maxPartialCopies = 500;
    // Refusal reasons the sender shows, and the row texts of a failed transfer.
    static constexpr const char* badOfferText = "Bad file details";
    static constexpr const char* declinedText = "Declined";
    static constexpr const char* cannotSaveText = "Couldn't save the file";
    static constexpr const char* badCheckText = "The file didn't check out";
    static constexpr const char* cancelledText = "Cancelled";
    // Incoming transfers held open at once. Each holds a file descriptor and its offer, and one a peer
    // stopped sending (it went away, or finished elsewhere) would otherwise stay open for good: past the
    // limit the transfer idle longest is cancelled, its partial data kept for a later offer.
    static constexpr std::size_t maxIncoming = 64;

    // Nothing is created on disk until a transfer starts.
    static std::shared_ptr<FileReceiver> create(std::filesystem::path folder, Send send, Environment environment = {});
    ~FileReceiver();
    FileReceiver(const FileReceiver&) = delete;
    FileReceiver& operator=(const FileReceiver&) = delete;

    // Set by the owner on the main queue. The accept rule must call its reply exactly once, at once or
    // later; the default accepts every offer. onFile runs after the file was moved into place and before
    // its row turns done.
    ShouldAccept shouldAccept;
    OnProgress onProgress;
    OnFile onFile;

    const std::filesystem::path& folder() const { return folder_; }
    // The device whose connection delivers the messages from now on (its device ID): offers, chunks and
    // cancels are taken as that device's.
    void setPeer(std::string deviceID) { peer_ = std::move(deviceID); }
    const std::string& peer() const { return peer_; }
    // Deletes the partial data no offer has used for partialRetention, ends transfers that were idle as
    // long, and deletes the data used longest ago while the folder is above its cap.
    void sweepPartialData();
    // Sweeps now and then once every sweepInterval, for as long as the receiver lives.
    void startSweeping();
    // One files-channel message; true when it acted on it. Takes offers, chunks and cancels only.
    bool handle(ByteView message);

    // Where the resume data of content with this digest lives.
    std::filesystem::path partialPath(ByteView fileHash) const;
    std::filesystem::path resumeListPath(ByteView fileHash) const;
    // The n-th name tried for a received file (n from 1): the name itself, then "report 2.pdf",
    // "report 3.pdf"... ("notes 2" for a name without an extension; only the last extension counts).
    static std::string numberedName(const std::string& name, int n);

private:
    struct Incoming {
        FileTransfer::Manifest manifest;
        FileDescriptor file;
        std::vector<bool> good;                        // verified, by block
        std::unordered_map<std::int64_t, std::int64_t> received;  // bytes since the block was last checked
        TransferProgress progress;
        std::uint64_t lastActive = 0;  // when it last accepted or took a chunk, in receiver steps
        double lastActiveAt = 0;       // the same, in wall-clock seconds
        std::string peer;              // the device that offered it
    };
    // Writes the resume list of one content on the work queue, after flushing the data it names.
    struct ResumeWriter;

    FileReceiver(std::filesystem::path folder, Send send, Environment environment);

    bool handleOffer(ByteView message);
    bool handleChunk(ByteView message);
    bool handleCancel(ByteView message);
    void answer(const FileTransfer::Manifest& manifest, bool accepted, const std::string& peer);
    void dropSameContent(const FileTransfer::Manifest& replacement);
    std::shared_ptr<Incoming> resumeIncoming(const FileTransfer::Manifest& manifest);
    std::shared_ptr<Incoming> makeIncoming(const FileTransfer::Manifest& manifest, const std::vector<std::int64_t>& verified);
    FileDescriptor openPartialFolder(bool create) const;
    void retireWriter(const std::string& digest);
    void scheduleSweep();
    void cancelIncoming(std::shared_ptr<Incoming> incoming);
    void accept(std::shared_ptr<Incoming> incoming);
    void verifyBlock(const std::shared_ptr<Incoming>& incoming, std::int64_t block);
    void writeResumeList(const Incoming& incoming);
    void finishIncoming(std::shared_ptr<Incoming> incoming);
    void completeFinish(std::shared_ptr<Incoming> incoming, const Bytes& digest);
    std::optional<std::filesystem::path> moveIntoPlace(const Incoming& incoming) const;
    void deletePartialData(const std::string& digest);
    void end(Incoming& incoming, TransferProgress::State state);
    void cancelIdlest();
    void report(const Incoming& incoming);
    void sendMessage(Bytes message) const;

    const std::filesystem::path folder_;
    const Send send_;
    const std::shared_ptr<Queue> mainQueue_;
    const std::shared_ptr<Queue> workQueue_;
    const Clock& clock_;
    const std::int64_t partialCap_;
    std::string peer_;
    std::shared_ptr<QueueTimer> sweepTimer_;
    std::map<std::string, std::shared_ptr<ResumeWriter>> writers_;  // by digest (hex)
    // Set when the receiver goes, so a whole-file check still running stops at its next piece.
    const std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);

    std::map<UUID, std::shared_ptr<Incoming>> transfers_;
    std::uint64_t steps_ = 0;
    // Digests (as hex) of files whose whole-file check is running, with the last thing that touched the same
    // content meanwhile (an offer or an accept reply): it runs once the check is over, as if the check had
    // been instant. Only the last is kept, as a newer transfer of the same content replaces an older one.
    std::map<std::string, std::function<void()>> finishing_;
    std::map<std::string, std::int64_t> finishingSizes_;  // the sizes of the files being checked, by digest
    Bytes blockBuffer_;  // one block, read back for its digest
};

}  // namespace kelderin
