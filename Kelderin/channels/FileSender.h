#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/channels/FileDescriptor.h"
#include "Kelderin/channels/FileTransfer.h"
#include "Kelderin/channels/TransferProgress.h"

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace kelderin {

// The sending end of one file transfer. It keeps at most `FileTransfer::window` blocks unverified on the
// wire, resends what the receiver found bad, and ends only on the receiver's `done` (or a refusal, a
// cancel, or a file that can no longer be read). Runs on the thread that delivers the channel; `send`
// must not call back into the sender before it returns.
class FileSender {
public:
    using Send = std::function<void(Bytes message)>;
    using OnProgress = std::function<void(const TransferProgress& row)>;

    // Resends of one block the receiver may ask for before the transfer is given up: a file that
    // changes while it is sent, or a receiver that cannot write, would otherwise loop forever.
    static constexpr int maxResends = 3;

    // Shown when the cap is reached because the file on this side no longer matches its offer.
    static constexpr const char* changedText = "The file changed while it was being sent";
    // Shown when the file opened on accept is not the file that was offered.
    static constexpr const char* changedSinceOfferText = "The file changed after it was offered";

    // Opens the file read-only without waiting on a FIFO or a device; throws TransferError (unreadable)
    // when it cannot be opened or is not a regular file.
    FileSender(const std::filesystem::path& path, FileTransfer::Manifest manifest, Send send);
    // Sends through a file already open, the one the manifest was made from; throws TransferError
    // (unreadable) when it is not open.
    FileSender(FileDescriptor file, FileTransfer::Manifest manifest, Send send);
    // Holds no descriptor until the receiver accepts: the file at `path` is opened then, and sent only when it
    // is still the file the manifest was made from (`identity`). An offer nobody answers costs nothing.
    FileSender(std::filesystem::path path, FileIdentity identity, FileTransfer::Manifest manifest, Send send);
    FileSender(const FileSender&) = delete;
    FileSender& operator=(const FileSender&) = delete;

    const FileTransfer::Manifest& manifest() const { return manifest_; }
    const TransferProgress& progress() const { return progress_; }

    // Called with a copy of the row after each change, as FileReceiver's is. A report is always the last
    // thing a step does, so the handler may destroy the sender once the row is finished.
    OnProgress onProgress;
    // Set by an owner that shares one connection among its senders: called when chunks are ready, which the
    // owner then takes with writeChunk as the link has room. Unset, every chunk goes out at once.
    std::function<void()> onReady;

    // (Re)offers the file: forgets the blocks in flight (they went with the old connection) and the
    // resends counted so far, and sends the manifest.
    void start();
    // Tells the receiver and fails the transfer with "Cancelled".
    void cancel();
    // One files-channel message; true when it was for this transfer and acted on.
    bool handle(ByteView message);
    // Fails the transfer with `text`, telling the receiver (an offer left unanswered too long).
    void abandon(const std::string& text);

    // Whether a chunk of a block in flight is waiting to be written.
    bool hasChunks() const { return !writing_.empty(); }
    // Sends the next waiting chunk, with at most `maxBytes` data bytes (at least one: a slow link takes shorter
    // chunks; the receiver takes any length inside a block); false when none was sent (none waits, or the file no
    // longer reads and the transfer failed, after which the owner may have let this sender go).
    bool writeChunk(std::size_t maxBytes = FileTransfer::chunkDataLimit);
    // Whether the receiver has accepted the current offer.
    bool isAccepted() const { return accepted_; }
    // Closes a file that can be opened again from its path (the connection went; the next accept reopens it).
    void release();

private:
    void handleAccept(const FileTransfer::Accept& accept);
    void handleVerified(std::int64_t block);
    void handleResend(std::int64_t block);
    void finish(TransferProgress::State state);
    void updateBytesDone();
    void pump();
    bool blockStillMatches(std::int64_t block) const;
    void sendCancel();
    void report();
    void unqueue(std::int64_t block);
    void stopWriting(std::int64_t block);
    // Why the file could not be opened again as the one offered; none when it is open.
    const char* reopen();

    FileTransfer::Manifest manifest_;
    TransferProgress progress_;
    Send send_;
    FileDescriptor file_;
    std::filesystem::path reopenPath_;  // empty: the file stays open for the sender's life
    std::optional<FileIdentity> identity_;
    bool accepted_ = false;
    // Blocks in flight whose chunks are not all written, with the offset of the next chunk, in sending order.
    std::deque<std::pair<std::int64_t, std::int64_t>> writing_;
    std::deque<std::int64_t> queue_;   // blocks still to send, in sending order
    std::set<std::int64_t> inFlight_;  // sent and not yet answered
    std::vector<bool> good_;           // verified by the receiver, by block
    std::vector<int> resends_;         // resends asked for, by block
};

}  // namespace kelderin
