#include "base/PrintWriter.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/String.h"
#include "base/StringBuffer.h"

namespace {

void traceError(const char* call, int error) {
    if (!Log::traceEnabled("PrintWriter::write")) return;
    Log::trace("PrintWriter::write",
               std::string(call) + ": errno = " + std::to_string(error) + " <" + errnoText(error) + ">");
}

}  // namespace

PrintWriter::PrintWriter(int fd, int timeoutMs) : timeoutMs_(timeoutMs) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        int error = errno;
        throw Exception("PrintWriter::PrintWriter: dup %d %s", error, errnoText(error).c_str());
    }
    fd_.reset(copy);
    struct stat st;
    isSocket_ = ::fstat(copy, &st) == 0 && S_ISSOCK(st.st_mode);
}

void PrintWriter::write(const char* bytes, int offset, int length) {
    const char* p = bytes + offset;
    int left = length;
    while (left > 0 && fd_.valid()) {
        int ready = waitWritable(fd_.get(), timeoutMs_);
        if (ready == 0) throw Exception("timeout");
        if (ready < 0) traceError("select", errno);  // try the write anyway
        // A blocking write of everything left could outlast the time-out when
        // the peer stops reading half-way; write only what can go at once.
        ssize_t n;
        if (isSocket_) {
            n = retryEintr([&] { return ::send(fd_.get(), p, static_cast<size_t>(left), MSG_DONTWAIT | MSG_NOSIGNAL); });
        } else {
            n = writeRetry(fd_.get(), p, static_cast<size_t>(left < PIPE_BUF ? left : PIPE_BUF));
        }
        if (n > 0) {
            p += n;
            left -= static_cast<int>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;  // the room the wait saw was taken: wait again
        } else {
            // The caller is not told; a lost client shows up on its next read.
            if (n < 0) traceError("write", errno);
            return;
        }
    }
}

void PrintWriter::print(const String& text) { print(text.view()); }

void PrintWriter::print(const StringBuffer& text) { print(text.view()); }
