// Write throughput of an upload: bytes arriving on a pipe stored through the
// session's upload path (size checks, store accounting, free-space checks)
// against `cat` copying the same pipe into a file. KILN_BENCH_DIR chooses
// the directory (default /tmp); KILN_BENCH_MIB the amount (default 1024).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/InputStream.h"
#include "base/WriteAll.h"
#include "store/Session.h"
#include "store/SessionQueue.h"
#include "store/Store.h"

namespace {

// Times two ways of draining a pipe into a file, with the same amount of data and a scratch
// directory made the same way. Each iteration starts a Feeder whose thread fills the pipe, lets
// either the session or a cat process consume it, and calls sync inside the timed loop, so
// flushing to disk counts for both. The directory is removed after the last iteration.
int64_t benchBytes() {
    const char* mib = std::getenv("KILN_BENCH_MIB");
    return (mib ? std::atoll(mib) : 1024) * 1048576;
}

std::string benchDir() {
    const char* dir = std::getenv("KILN_BENCH_DIR");
    std::string pattern = std::string(dir ? dir : "/tmp") + "/kiln-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards. The
    // caller has to remove the directory.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

// A thread that writes `total` bytes into a pipe, like a client uploading.
class Feeder {
public:
    explicit Feeder(int64_t total) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
        readEnd_ = ends[0];
        int writeEnd = ends[1];
        // The lambda takes the write end by value and is the one to close it; that close is how
        // the reader learns that the data has ended.
        thread_ = std::thread([writeEnd, total] {
            std::vector<char> block(1 << 16, 'u');
            for (int64_t left = total; left > 0;) {
                int n = static_cast<int>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
                if (writeAll(writeEnd, block.data(), n) != n) break;
                left -= n;
            }
            ::close(writeEnd);
        });
    }
    ~Feeder() {
        // The join returns only when the thread has written everything or a write has failed, so
        // the reader must have drained the pipe by then, apart from what fits in its buffer. The
        // read end stays open until after the join.
        thread_.join();
        ::close(readEnd_);
    }
    int fd() const { return readEnd_; }

private:
    int readEnd_;
    std::thread thread_;
};

// Stands in for a real connection: it answers 0 at once and never waits.
class Waiter : public ServiceWaiter {
public:
    int connectionNumber() const override { return 1; }
    int waitForService(const RankedQueue&, int, int) override { return 0; }
};

void BM_SessionUploadFromPipe(benchmark::State& state) {
    const int64_t total = benchBytes();
    std::string dir = benchDir();
    StoreSettings settings;
    settings.spoolDir = dir;
    // No reserve, and limits of 1048576 MB, far above the default amount of 1024.
    settings.reservedMBytes = 0;
    settings.maxMBytesInSpoolDir = 1 << 20;
    settings.maxMBytesPerSession = 1 << 20;
    Store store(settings);
    Waiter waiter;
    for (auto _ : state) {
        auto session = store.createSession(waiter, "bench", "upload", true);
        Feeder feeder(total);
        // Declared after the feeder and therefore destroyed before it, while the descriptor it was
        // given is still open.
        InputStream input(feeder.fd(), 65536);
        session->putFile("data.bin", input, total, 0644, 0);
        ::sync();
    }
    state.SetBytesProcessed(state.iterations() * total);
    std::filesystem::remove_all(dir);
}

void BM_CatFromPipe(benchmark::State& state) {
    const int64_t total = benchBytes();
    std::string dir = benchDir();
    const std::string target = dir + "/data.bin";
    for (auto _ : state) {
        Feeder feeder(total);
        int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_t pid = ::fork();
        // The copies made by dup2 lack the close-on-exec flag, while the original descriptors have
        // it. So cat keeps its input and output but not an inherited write end of the pipe, which
        // would stop it from ever seeing the end of input.
        if (pid == 0) {
            ::dup2(feeder.fd(), 0);
            ::dup2(out, 1);
            ::execlp("cat", "cat", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::sync();
    }
    state.SetBytesProcessed(state.iterations() * total);
    std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_SessionUploadFromPipe)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CatFromPipe)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
