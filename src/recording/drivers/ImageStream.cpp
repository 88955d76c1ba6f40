/*
 * Cuts the builder's standard output into 2048-byte sectors for the client and drains its message
 * pipe in the same poll loop. streamImage starts the builder, asks parseFileMarker about each
 * sector it is not skipping, and hands the sink either the announcement of a file or the data
 * itself. MessageLines turns message chunks into lines for the same sink. The builder's result is
 * known only after both pipes have been read, so a sink may have taken many sectors before an
 * exception declares the image unusable.
 */
#include "recording/drivers/ImageStream.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/Exception.h"
#include "base/Fd.h"
#include "base/Log.h"
#include "process/Process.h"
#include "recording/drivers/BuilderOutput.h"

namespace {

// The builder's messages, read from their pipe as they come so that neither
// pipe can stall the other.
class MessageLines {
public:
    explicit MessageLines(ProgressSink& sink) : sink_(sink) {}

    // A chunk may end in the middle of a line; the unfinished part stays in lines_ until a later
    // chunk or finish completes it.
    void add(const char* bytes, size_t length) {
        lines_.add(std::string_view(bytes, length), [this](const std::string& line) { report(line); });
    }
    // Call it once the pipe has ended, or a last message without a line end is lost.
    void finish() {
        std::string rest = lines_.takeRest();
        if (!rest.empty()) report(rest);
    }

private:
    void report(const std::string& line) {
        Log::write(5, "mkisofs: " + line);
        sink_.toolLine("MKISOFS", line);
        // Only the percentages are of interest here.
        BuilderLine said = parseBuilderLine(line);
        if (said.kind == BuilderLine::percentage) sink_.hint(percentDoneHint(said.percent));
    }

    ProgressSink& sink_;
    BuilderMessageLines lines_;
};

}  // namespace

// "///... 5000 docs/a.txt *" gives size 5000 and name "docs/a.txt". The caller must supply a whole
// sector, and both outputs stay untouched unless every check passes.
bool parseFileMarker(const char* sector, long long& size, std::string& name) {
    static constexpr char mark[] = "///... ";
    if (std::memcmp(sector, mark, sizeof mark - 1) != 0) return false;
    // Image data need not contain a zero byte, so the text is copied with a fixed length before
    // any string function sees it.
    std::string text(sector + sizeof mark - 1, imageSectorSize - (sizeof mark - 1));
    text = text.substr(0, text.find('\0'));
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success.
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno != 0 || value < 0 || *end != ' ') return false;
    std::string rest = end + 1;
    size_t star = rest.find(" *");
    if (star == std::string::npos || star == 0) return false;
    size = value;
    name = rest.substr(0, star);
    return true;
}

long streamImage(const ToolSetup& mkisofs, ImageRequest& request, long transferLimitMB, ImageStreamSink& sink) {
    Log::write(2, "Server::createISOImage() " + request.sessionDir);
    request.target = ImageTarget::Client;
    std::unique_ptr<Process> builder = mkisofs.make();
    startMkisofs(*builder, request);
    // A deep pipe lets builder and server each move large pieces per wake-up.
    if (::fcntl(builder->outputFd(), F_SETPIPE_SZ, 1 << 20) < 0)
        Log::write(5, "F_SETPIPE_SZ: " + errnoText(errno));

    // Counted in kB, 2 per data sector: a limit of 1 MB lets 512 sectors through and the next one
    // throws. Markers and skipped sectors cost nothing.
    long long allowanceKB = static_cast<long long>(transferLimitMB) * 1024;
    MessageLines messages(sink);
    // Many sectors per read: one read and one poll per sector cost more
    // than the builder needs to make them.
    constexpr size_t bufferSize = 256 * imageSectorSize;
    std::unique_ptr<char[]> image(new char[bufferSize]);
    size_t filled = 0;
    long count = 0;
    long long skipping = 0;
    bool messagesOpen = true;
    for (;;) {
        struct pollfd fds[2];
        int n = 0;
        fds[n++] = {builder->outputFd(), POLLIN, 0};
        if (messagesOpen) fds[n++] = {builder->errorFd(), POLLIN, 0};
        // The time limit starts anew with each wait, so it bounds the builder's silence and not
        // the length of the whole run.
        int ready = retryEintr([&] { return ::poll(fds, static_cast<nfds_t>(n), mkisofsTimeoutSeconds * 1000); });
        if (ready == 0) {
            builder->terminate();
            throw Exception(std::string("mkisofs timeout"));
        }
        if (ready < 0) throw Exception("poll failed: " + errnoText(errno));
        // Any event counts, a hang-up included: the read then returns 0 and the pipe leaves the
        // poll set, which would otherwise wake at once forever.
        if (messagesOpen && fds[1].revents) {
            char text[4096];
            ssize_t got = readRetry(builder->errorFd(), text, sizeof text);
            if (got > 0)
                messages.add(text, static_cast<size_t>(got));
            else
                messagesOpen = false;
        }
        if (!fds[0].revents) continue;
        // Less than one sector is ever carried over, so there is always room here and a read of 0
        // means the end of the image.
        ssize_t got = readRetry(builder->outputFd(), image.get() + filled, bufferSize - filled);
        if (got <= 0) break;
        filled += static_cast<size_t>(got);
        size_t used = 0;
        for (; filled - used >= imageSectorSize; used += imageSectorSize) {
            const char* sector = image.get() + used;
            // Counted before the skip test, so that the numbers the client gets remain positions
            // in the full image.
            ++count;
            if (skipping > 0) {
                --skipping;
                continue;
            }
            long long size = 0;
            std::string name;
            if (parseFileMarker(sector, size, name)) {
                sink.fileMarker(size, name);
                // The marker takes the place of the file's first sector, so only the others are
                // dropped: 5000 bytes fill 3 sectors, and (5000 - 1) / 2048 = 2 are skipped.
                skipping = size > 0 ? (size - 1) / imageSectorSize : 0;
                continue;
            }
            if (allowanceKB <= 0)
                throw Exception("The transfer of image files is currently limited by the owner of the server to " +
                                std::to_string(transferLimitMB) + " MB!");
            allowanceKB -= 2;
            sink.sector(count, sector);
        }
        // A part of a sector waits at the front for the rest of its bytes.
        if (used > 0 && used < filled) std::memmove(image.get(), image.get() + used, filled - used);
        filled -= used;
    }
    // The rest of the messages, then the builder's verdict: a builder that
    // failed has sent no usable image.
    while (messagesOpen) {
        char buffer[4096];
        ssize_t got = readRetry(builder->errorFd(), buffer, sizeof buffer);
        if (got <= 0) break;
        messages.add(buffer, static_cast<size_t>(got));
    }
    // Comes before the verdict so that the builder's last words reach the sink even when the next
    // line throws.
    messages.finish();
    if (builder->getResult() != 0) throw Exception(std::string("can't make CD-image"));
    Log::write(3, "sectors = " + std::to_string(count));
    Log::write(3, "image complete");
    return count;
}
