// Compares warm files the way Kilnverify does: an image against a medium
// file, and a data directory against an ISO 9660 image built by genisoimage.
// The bytes_per_second column is the figure to watch (target: 300 MB/s or
// more). Run: kiln_verify_bench [--benchmark_filter=...]

#include "Compare.h"
#include "IsoVolume.h"
#include "Medium.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Builds pairs of files that must be equal, compares them in the timed loop, and marks the run as
// failed if a difference turns up, so a fast but wrong comparison yields no figure. The input is
// pseudo-random with fixed seeds and is prepared before the loop, outside the measured time.
// Everything lives in one scratch directory per process, which main deletes once all benchmarks
// have run.
extern char** environ;

using namespace kilnverify;

namespace {

// Discards progress and never cancels, so a comparison is not cut short from here.
class QuietReporter : public Reporter {
public:
    void progress(uint64_t, uint64_t) override {}
    void difference(const std::string&) override { ++differences; }
    bool cancelled() override { return false; }
    uint64_t differences = 0;
};

std::string scratchDir() {
    // The static is initialised by the first call only; later calls, including the one in main
    // that cleans up, get the same directory.
    static std::string dir = [] {
        char pattern[] = "/tmp/kiln-verify-bench-XXXXXX";
        if (!mkdtemp(pattern))
            std::abort();
        return std::string(pattern);
    }();
    return dir;
}

void writeRandomFile(const std::string& path, size_t bytes, unsigned seed) {
    std::mt19937_64 rng(seed);
    // 131072 numbers of 8 bytes make a block of 1 MiB. It is refilled for every chunk, so the
    // contents don't repeat block by block.
    std::vector<uint64_t> block(1 << 17);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::abort();
    for (size_t written = 0; written < bytes;) {
        for (auto& v : block)
            v = rng();
        // The last chunk is cut to size: a file of 32 KiB fills a whole block but writes only its
        // first 32768 bytes.
        size_t n = std::min(bytes - written, block.size() * sizeof(uint64_t));
        std::fwrite(block.data(), 1, n, f);
        written += n;
    }
    std::fclose(f);
}

void copyFile(const std::string& from, const std::string& to) {
    FILE* in = std::fopen(from.c_str(), "rb");
    FILE* out = std::fopen(to.c_str(), "wb");
    if (!in || !out)
        std::abort();
    std::vector<char> buffer(1 << 20);
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0)
        std::fwrite(buffer.data(), 1, n, out);
    std::fclose(in);
    std::fclose(out);
}

bool runGenisoimage(const std::string& output, const std::string& source) {
    std::vector<std::string> args = {"genisoimage", "-quiet", "-R", "-J", "-o", output, source};
    std::vector<char*> argv;
    // The pointers refer to the strings inside args, which must stay alive and unchanged until the
    // spawn. The list has to end with a null pointer.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "genisoimage", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    // True only for a normal exit with status 0; death by a signal counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_CompareImage(benchmark::State& state) {
    // The argument is in MiB: 256 becomes 268435456 bytes.
    const size_t bytes = size_t(state.range(0)) << 20;
    std::string image = scratchDir() + "/image-" + std::to_string(state.range(0));
    std::string medium = image + ".medium";
    // The library may call this function several times while it settles on an iteration count;
    // each call writes both files anew and unlinks them at its end.
    writeRandomFile(image, bytes, 1);
    copyFile(image, medium);
    for (auto _ : state) {
        // Opening both files is part of the timed work, and each iteration starts with fresh
        // Medium objects.
        Medium a(Medium::openReadOnly(image), image), b(Medium::openReadOnly(medium), medium);
        QuietReporter reporter;
        CompareResult result = compareImage(a, bytes, b, 0, reporter);
        if (result.differences != 0)
            state.SkipWithError("unexpected differences");
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    unlink(image.c_str());
    unlink(medium.c_str());
}
BENCHMARK(BM_CompareImage)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_CompareDirectory(benchmark::State& state) {
    const int files = int(state.range(0));
    // The second argument is in KiB: {32, 8192} gives 32 files of 8 MiB, 256 MiB in total, and
    // {4000, 32} gives 125 MiB.
    const size_t fileBytes = size_t(state.range(1)) << 10;
    // Both arguments go into the name, so the two configurations don't mix their files. A repeated
    // call finds the directory in place and rewrites the same contents, as each file's index is
    // its seed.
    std::string dir = scratchDir() + "/data-" + std::to_string(files) + "-" + std::to_string(state.range(1));
    mkdir(dir.c_str(), 0700);
    for (int i = 0; i < files; ++i)
        writeRandomFile(dir + "/file" + std::to_string(i), fileBytes, unsigned(i));
    std::string iso = dir + ".iso";
    if (!runGenisoimage(iso, dir)) {
        state.SkipWithError("genisoimage failed");
        return;
    }
    for (auto _ : state) {
        Medium medium(Medium::openReadOnly(iso), iso);
        IsoVolume volume(medium, findLastSession(medium));
        QuietReporter reporter;
        CompareResult result = compareDirectory(dir, volume, medium, reporter);
        if (result.differences != 0)
            state.SkipWithError("unexpected differences");
        benchmark::DoNotOptimize(result);
    }
    // Only file contents count, not the directory records or padding of the ISO image.
    state.SetBytesProcessed(int64_t(state.iterations()) * files * int64_t(fileBytes));
}
// Few large files, and many small ones where directory and open costs show.
BENCHMARK(BM_CompareDirectory)->Args({32, 8192})->Args({4000, 32})->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // FTW_DEPTH visits the entries of a directory before the directory itself, which remove needs,
    // as it fails on one that isn't empty. FTW_PHYS keeps the walk from following symbolic links.
    nftw(scratchDir().c_str(), [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 16,
         FTW_DEPTH | FTW_PHYS);
    return 0;
}
