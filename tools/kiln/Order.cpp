/*
 * Follows an order over the server connection to its final line and turns the outcome into an exit
 * code. followOrder() gives the command to an OrderFollower, whose run() loop reads lines, passes
 * them to handle() and ends in finish(). Cancels and answers to medium checks go out on the same
 * connection while that loop keeps reading. receiveImage() has a loop of its own: it joins sectors
 * sent by the server with the contents of local files that the server names, counting sectors so
 * that both parts stay in sequence.
 */
#include "Order.h"

#include "Interrupt.h"
#include "ManifestCheck.h"
#include "PartialFile.h"
#include "base/Exception.h"
#include "base/ManifestText.h"
#include "base/NameCodes.h"
#include "base/Fd.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace kiln {

namespace {

// Decides what Ctrl-C does: in Working the first press only warns, in the other phases it sends a
// cancel. HINT lines move the order from one phase to the next.
enum class Phase { Queue, WaitDisc, Working, Verify };

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// State of a single order. The flags are never reset, so each order needs a new object; the
// client, the display and the manifest string, which may be null, must outlive it.
class OrderFollower {
public:
    OrderFollower(Client& client, Display& display, OrderKind kind, const OrderAnswers& answers,
                  std::string* manifest)
        : client_(client), display_(display), kind_(kind), answers_(answers), manifest_(manifest) {}

    int run(const std::string& command) {
        client_.connection().sendLine(command);
        // The press counter runs for the whole process, so only presses after this point concern
        // the order.
        int seenPresses = interruptCount();
        for (;;) {
            std::string text;
            Connection::Read read = client_.connection().readLine(text, 1000);
            // Looked at before the line, and also when the read returned without one, so a press
            // is noticed while the server is silent. Unless the client leaves, a line that was
            // read is still handled below.
            if (interruptCount() != seenPresses) {
                seenPresses = interruptCount();
                if (onInterrupt()) return kExitCancelled;
            }
            if (read != Connection::Read::Line) continue;
            ReplyLine line = parseReplyLine(text, kProtocolLevel);
            if (line.final()) return finish(line);
            handle(line);
        }
    }

private:
    // True when the client should leave at once.
    bool onInterrupt() {
        // After a cancel the loop goes on reading, because the server's final line settles the
        // outcome; a further press then leaves at once. In Working the first press warns and the
        // second leaves. The warning is given once per order, but a press in a later cancellable
        // phase still sends the cancel.
        bool cancellable = phase_ == Phase::Queue || phase_ == Phase::WaitDisc || phase_ == Phase::Verify;
        if (cancellable && !cancelSent_) {
            sendCancel();
            userCancelled_ = true;
            display_.event("cancel", "cancelling the order ...");
            return false;
        }
        if (!warnedUncancellable_ && !cancelSent_) {
            warnedUncancellable_ = true;
            display_.event("cancel", "the " + step_ + " cannot be stopped; press Ctrl-C again to leave "
                                     "(the order goes on at the server)");
            return false;
        }
        display_.clearStatus();
        display_.event("error", "left the order; it may go on at the server");
        return true;
    }

    // Sends at most one cancel per order. The callers record who wanted it, in userCancelled_ or
    // gaveUp_, and finish() uses that to choose the exit code.
    void sendCancel() {
        if (cancelSent_) return;
        cancelSent_ = true;
        client_.connection().sendLine("cancel");
    }

    // An answer to the medium check, addressed to the writer the check came from.
    void answer(int writer, const std::string& words) {
        // Writer 2 gives "W2 setAcceptEmptyCD"; a negative number means the line named no writer,
        // and the words go out alone.
        std::string line = writer >= 0 ? "W" + std::to_string(writer) + " " + words : words;
        client_.connection().sendLine(line);
    }

    void setStep(const std::string& name) {
        step_ = name;
        display_.step(name);
    }

    // Sorts lines by kind and tag. Only HINT lines get past the tag tests; of these, the ones
    // carrying numbers (rank, percentage, track) are tried before the fixed phrases.
    void handle(const ReplyLine& line) {
        if (line.kind == ReplyLine::Kind::Numbered) return numbered(line);
        if (line.kind != ReplyLine::Kind::Info) return;
        const std::string& t = line.text;
        if (line.tag == "INFO") {
            display_.event("notice", t);
            return;
        }
        if (line.tag == "MANIFEST") {
            if (manifest_) takeManifestLine(t);
            return;
        }
        if (line.tag == "CDRECORD" || line.tag == "MKISOFS") {
            display_.detail(line.tag == "CDRECORD" ? "writer" : "image", t);
            return;
        }
        if (line.tag == "CHECK") {
            // "missing: PATH", "changed: PATH", ... as kiln check prints them.
            size_t colon = t.find(": ");
            // "missing: a/b.txt" is split into the kind "missing" and the text "a/b.txt". A line
            // without ": " is shown whole as a "problem".
            display_.event(colon == std::string::npos ? std::string("problem") : t.substr(0, colon),
                           colon == std::string::npos ? t : t.substr(colon + 2));
            // finishCheck() reports failure when this is above zero, even if the final line is an
            // OK.
            ++checkProblems_;
            return;
        }
        if (line.tag == "Kilnverify") {
            if (startsWith(t, "error:"))
                display_.event("verify", t);
            else
                display_.detail("verify", t);
            return;
        }
        if (line.tag != "HINT") {
            display_.detail(line.tag, t);
            return;
        }
        if (auto rank = parseRank(t)) {
            // The rank counts from zero: 2 is shown as "place 3 in line (2 orders ahead)". A
            // repeated rank prints nothing.
            if (*rank != lastRank_) {
                lastRank_ = *rank;
                char text[96];
                std::snprintf(text, sizeof text, "place %d in line (%d order%s ahead)", *rank + 1, *rank,
                              *rank == 1 ? "" : "s");
                display_.event("queue", text);
                display_.status(std::string("Waiting in line: place ") + std::to_string(*rank + 1) +
                                " (Ctrl-C cancels)");
            }
            // With giveUp set, any order ahead is reason enough to cancel; rank 0 goes on.
            if (answers_.giveUp && *rank > 0 && !cancelSent_) {
                gaveUp_ = true;
                sendCancel();
            }
            return;
        }
        if (auto percent = parsePercentDone(t)) {
            display_.percent(*percent);
            return;
        }
        if (auto track = parseTrackProgress(t)) {
            // 30 of 120 gives 25%. A total of zero is skipped, as it would divide by zero.
            if (track->second > 0) display_.percent(100.0 * static_cast<double>(track->first) / track->second);
            return;
        }
        if (t == "writer reserved") {
            phase_ = Phase::WaitDisc;
            display_.event("step", "writer reserved, waiting for a disc");
            display_.status("Waiting for a disc (Ctrl-C cancels)");
        } else if (t == "CD detected") {
            phase_ = Phase::Working;
            // Without this, event() would draw the "Waiting for a disc" line again below its
            // message.
            display_.clearStatus();
            display_.event("disc", "disc detected");
        } else if (t == "making image") {
            phase_ = Phase::Working;
            setStep("making image");
        } else if (t == "cdrecord started" || t == "growisofs started" || t == "dvd-format started") {
            phase_ = Phase::Working;
            // These start messages do not tell what the program is doing, so the step is named
            // after the kind of order.
            setStep(kind_ == OrderKind::Blank ? "blanking" : kind_ == OrderKind::Copy ? "copying" : "writing");
        } else if (t == "blanking TOC") {
            phase_ = Phase::Working;
            // For a blanking order the step may already have this name; Display::step() then keeps
            // the running bar.
            setStep("blanking");
        } else if (t == "fixating") {
            phase_ = Phase::Working;
            setStep("fixating");
        } else if (t == "verifying") {
            phase_ = Phase::Verify;
            setStep("verifying");
        } else if (t == "checking disc") {
            phase_ = Phase::Verify;
            setStep("checking");
        } else if (t == "CD was closed" || t == "image ready") {
            display_.detail("step", t);
        } else if (t == "not empty -> eject") {
            refused(t);
        } else {
            display_.detail("hint", t);
        }
    }

    // The copy of the disc's manifest is kept only when every line is one
    // the checksum tool reads and names a file inside the disc. A fault does
    // not stop following the order: the disc may be written all the same.
    void takeManifestLine(const std::string& text) {
        // The first fault stands. Later lines are dropped, so the string stays empty from then on.
        if (!manifestFault_.empty()) return;
        ++manifestLines_;
        std::optional<ManifestEntry> entry = parseManifestLine(text);
        if (!entry)
            manifestFault_ = "line " + std::to_string(manifestLines_) + " is no manifest line";
        else if (!isTreePath(entry->path))
            manifestFault_ = "line " + std::to_string(manifestLines_) + " names a file outside the disc";
        else if (manifest_->size() + text.size() + 1 > kilnverify::kMaxManifestBytes)
            manifestFault_ = "it is larger than " + std::to_string(kilnverify::kMaxManifestBytes) + " bytes";
        // Nothing partial is left for the caller. The fault itself is raised in finish(), once the
        // server has reported success.
        if (!manifestFault_.empty()) {
            manifest_->clear();
            manifest_->shrink_to_fit();
            return;
        }
        *manifest_ += text + "\n";
    }

    // With giveUp set, a refused disc ends the order through a cancel; otherwise the user is asked
    // for another. Once a cancel is out, there is no prompt.
    void refused(const std::string& why) {
        display_.event("disc", "refused: " + why);
        if (answers_.giveUp && !cancelSent_) {
            gaveUp_ = true;
            sendCancel();
        } else if (!cancelSent_) {
            display_.status("Insert another disc (Ctrl-C cancels)");
        }
    }

    void numbered(const ReplyLine& line) {
        switch (line.code) {
        case 199: {
            // The report comes every second while the order waits; a line
            // is shown when a writer's state changes, not its clock.
            auto state = parseWriterState(line.text);
            // Writers have numbers of one or two digits; any others share
            // one entry, so that made-up numbers cannot fill the memory.
            int number = state && state->number < 100 ? state->number : 0;
            // The key is the line without a final clock or percentage: "1 KILNSIM CD-RW 52X
            // writing 42%" is stored without "42%", so 43% prints nothing new. A clock is
            // recognised by its eight characters with colons at the third and sixth.
            std::string key = line.text;
            size_t last = key.rfind(' ');
            if (last != std::string::npos) {
                std::string tail = key.substr(last + 1);
                bool clock = tail.size() == 8 && tail[2] == ':' && tail[5] == ':';
                bool percent = !tail.empty() && tail.back() == '%';
                if (clock || percent) key.resize(last);
            }
            // A writer's first report meets a new, empty entry and is therefore shown.
            if (writerStates_[number] != key) {
                writerStates_[number] = key;
                display_.event("writer", line.text);
            }
            return;
        }
        case 901:
            // Sent twice: the type found, then the refusal itself.
            if (line.text.find(" -> eject") == std::string::npos) return;
            // Each code is answered once per order. If the server repeats the refusal after the
            // answer, it is treated as a real one, so the two sides cannot go round in circles.
            if (answers_.acceptMedium && !answered_.count(901)) {
                answered_.insert(901);
                display_.event("disc", "refused: " + line.text + "; taking the medium that is in the writer");
                answer(line.writer, "setAcceptMedium");
                return;
            }
            return refused(line.text);
        case 902:
            if (answers_.acceptEmpty && !answered_.count(902)) {
                answered_.insert(902);
                display_.event("disc", "blank disc accepted");
                answer(line.writer, "setAcceptEmptyCD");
                return;
            }
            return refused(line.text);
        case 903:
            display_.event("disc", "the disc carries the key " + line.text);
            return;
        case 904:
            return refused(line.text);
        case 905:
            // An empty key means that none was given. It must not be sent, because
            // encodeArgument() would turn it into "%00".
            if (!answers_.acceptKey.empty() && !answered_.count(905)) {
                answered_.insert(905);
                display_.event("disc", "refused: " + line.text + "; answering with the accepted key");
                answer(line.writer, "setAcceptKey2 " + encodeArgument(answers_.acceptKey));
                display_.status("Insert the disc again (Ctrl-C cancels)");
                return;
            }
            return refused(line.text);
        default:
            display_.detail(std::to_string(line.code), line.text);
        }
    }

    int finish(const ReplyLine& line) {
        // Closing the step comes first, since it may print how long the step took; clearStatus()
        // then removes whatever status line is left, such as a waiting message.
        display_.finishStep();
        display_.clearStatus();
        if (kind_ == OrderKind::Check) return finishCheck(line);
        if (line.kind == ReplyLine::Kind::Ok) {
            // Tested before the cancel flags: the order now belongs to the server, and the client
            // has nothing more to follow.
            if (line.text == "burning offline" || line.text == "reserving and burning offline") {
                display_.event("done", "the server burns the order on its own (offline)");
                return kExitOk;
            }
            // An OK that follows the user's cancel still counts as cancelled, not as done.
            if (userCancelled_) {
                display_.event("error", "cancelled: " + line.text);
                return kExitCancelled;
            }
            display_.event("done", line.text.empty() ? "OK" : line.text);
            // Thrown only after "done" is shown, so the user learns that the disc is written
            // before hearing that the manifest copy is not kept.
            if (!manifestFault_.empty())
                throw Exception("the disc is written, but the manifest the server sent is not one (" + manifestFault_ +
                                "); no copy of it was saved");
            return kExitOk;
        }
        if (gaveUp_) {
            display_.event("error", "gave up: " + line.text);
            return kExitCancelled;
        }
        display_.event("error", line.text);
        return userCancelled_ ? kExitCancelled : kExitFailed;
    }

    // An OK without CHECK lines gives kExitOk and with them kExitFailed. An error means that the
    // check was not made, which has a code of its own unless the order was cancelled.
    int finishCheck(const ReplyLine& line) {
        if (line.kind == ReplyLine::Kind::Ok) {
            // Cuts the nine characters of "checked: ", because event() gets the kind separately
            // and plain output would show it twice.
            std::string summary = startsWith(line.text, "checked: ") ? line.text.substr(9) : line.text;
            display_.event("checked", summary);
            return checkProblems_ > 0 ? kExitFailed : kExitOk;
        }
        display_.event("error", line.text);
        if (gaveUp_ || userCancelled_) return kExitCancelled;
        return kExitCannotCheck;
    }

    Client& client_;
    Display& display_;
    OrderKind kind_;
    long checkProblems_ = 0;
    long manifestLines_ = 0;
    std::string manifestFault_;  // why the manifest sent is not kept
    OrderAnswers answers_;
    std::string* manifest_;
    Phase phase_ = Phase::Queue;
    std::string step_ = "order";
    // -1 means no rank seen yet, so rank 0 is announced as well.
    int lastRank_ = -1;
    bool cancelSent_ = false;
    bool userCancelled_ = false;
    bool gaveUp_ = false;
    bool warnedUncancellable_ = false;
    // Codes of the medium checks already answered, whichever writer they came from.
    std::set<int> answered_;
    std::map<int, std::string> writerStates_;
};

// Bytes in one image sector; file contents are padded to a multiple of it.
constexpr long long kSector = 2048;

}  // namespace

int followOrder(Client& client, Display& display, const std::string& command, OrderKind kind,
                const OrderAnswers& answers, std::string* manifest) {
    OrderFollower follower(client, display, kind, answers, manifest);
    return follower.run(command);
}

// Entries must be in the order in which they were numbered for the server, because it names a file
// by its index. complete() is called only on the server's OK; an interrupt, an error line or an
// exception leaves without it.
int receiveImage(Client& client, Display& display, const std::vector<TreeEntry>& entries,
                 const std::string& outputPath) {
    PartialFile out(outputPath);
    Connection& connection = client.connection();
    connection.sendLine("createImage");
    // Sectors count from 1, so next - 1 is the number written so far, as the summary uses it.
    long long next = 1;  // the sector number the server sends next
    long long inserted = 0;
    size_t linesSinceData = 0;  // lines without a sector or file between them
    std::string sector(kSector, '\0');
    std::string chunk(1 << 16, '\0');
    display.step("making image");
    for (;;) {
        // Unlike run(), this takes any press since the program started as a reason to stop.
        if (interruptCount() > 0) {
            display.clearStatus();
            display.event("error", "interrupted; no image written");
            return kExitCancelled;
        }
        std::string text;
        try {
            text = connection.nextLine();
        } catch (const ConnectionError&) {
            // A signal can break off the waiting read. Going round again lets the test at the top
            // report the interrupt instead of a connection error.
            if (interruptCount() > 0) continue;
            throw;
        }
        ReplyLine line = parseReplyLine(text, kProtocolLevel);
        bool data = line.kind == ReplyLine::Kind::Numbered && (line.code == 701 || line.code == 702);
        // Only lines without data in between are counted, so a long image is no problem but
        // endless chatter ends the transfer.
        linesSinceData = data ? 0 : linesSinceData + 1;
        if (linesSinceData > kMaxReplyLines)
            throw ConnectionError("the server sent " + std::to_string(kMaxReplyLines) +
                                  " lines without image data between them");
        if (line.kind == ReplyLine::Kind::Ok) {
            out.complete();
            display.clearStatus();
            char summary[160];
            std::snprintf(summary, sizeof summary, "%s: %lld sectors (%lld bytes), %lld files inserted",
                          outputPath.c_str(), next - 1, (next - 1) * kSector, inserted);
            display.event("done", summary);
            return kExitOk;
        }
        if (line.kind == ReplyLine::Kind::Err) {
            display.clearStatus();
            display.event("error", line.text);
            return kExitFailed;
        }
        if (line.kind == ReplyLine::Kind::Numbered && line.code == 701) {
            auto number = parseImageSector(line.text);
            // The sector data follows the line in any case; read it before
            // judging the number, so that the stream stays in step.
            connection.readBytes(sector.data(), sector.size());
            if (!number || *number != next)
                throw Exception("image stream out of order: got \"" + line.text + "\", expected sector " +
                                std::to_string(next));
            out.write(sector.data(), sector.size());
            ++next;
        } else if (line.kind == ReplyLine::Kind::Numbered && line.code == 702) {
            auto marker = parseFileMarker(line.text);
            if (!marker) throw Exception("unreadable file marker \"" + line.text + "\"");
            std::string name = decodeName(marker->second);
            // The size of the list stands for "not found" and fails the range test below.
            size_t index = entries.size();
            // "f12" means entries[12]. At most nine digits are taken, so std::stoul() cannot
            // overflow.
            if (name.size() > 1 && name.size() <= 10 && name[0] == 'f' &&
                name.find_first_not_of("0123456789", 1) == std::string::npos)
                index = std::stoul(name.substr(1));
            // The server can only pick a file from the list, not name a path; directories have no
            // contents to insert.
            if (index >= entries.size() || entries[index].directory)
                throw Exception("the server asked for an unknown file \"" + name + "\"");
            const TreeEntry& entry = entries[index];
            UniqueFd fd(::open(entry.localPath.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd) throw Exception("cannot read " + entry.localPath + ": " + errnoText(errno));
            // The size in the marker governs: exactly that many bytes are copied, even if the
            // local file has grown since.
            long long left = marker->first;
            while (left > 0) {
                size_t want = left < static_cast<long long>(chunk.size()) ? static_cast<size_t>(left) : chunk.size();
                ssize_t n = readRetry(fd.get(), chunk.data(), want);
                if (n < 0) throw Exception("cannot read " + entry.localPath + ": " + errnoText(errno));
                // End of file before the announced size would shift all later sectors, so the
                // image is given up.
                if (n == 0) throw Exception(entry.localPath + " became shorter since it was sent");
                out.write(chunk.data(), static_cast<size_t>(n));
                left -= n;
            }
            // Rounds up to whole sectors: 5000 bytes take 3 sectors, or 6144 bytes, with 1144 zero
            // bytes of padding. An empty file takes none.
            long long sectors = (marker->first + kSector - 1) / kSector;
            long long pad = sectors * kSector - marker->first;
            if (pad > 0) out.write(std::string(static_cast<size_t>(pad), '\0').data(), static_cast<size_t>(pad));
            // The server's numbering includes the inserted file: if sector 20 was due and the file
            // fills 3, the next one sent must be 23.
            next += sectors;
            ++inserted;
            display.detail("insert", entry.remotePath);
        } else if (line.kind == ReplyLine::Kind::Info && line.tag == "HINT") {
            if (auto percent = parsePercentDone(line.text)) display.percent(*percent);
            else display.detail("hint", line.text);
        } else if (line.kind == ReplyLine::Kind::Info) {
            display.detail(line.tag == "MKISOFS" ? "image" : line.tag, line.text);
        }
    }
}

}  // namespace kiln
