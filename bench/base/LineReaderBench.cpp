// LineReader throughput on the progress output of a recording tool: lines
// that rewrite themselves with carriage returns, 100 MB per run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/Fd.h"
#include "base/LineReader.h"
#include "base/WriteAll.h"

namespace {

// Each iteration joins two threads with a pipe: a feeder writes the same block of text over and
// over, while the measured thread takes lines from a LineReader until it returns null. That null
// depends on the feeder closing its end, so the read loop comes first and the join after it.
constexpr size_t streamBytes = 100u << 20;

std::string progressBlock() {
    std::string block;
    for (int mb = 0; block.size() < 65536; ++mb) {
        // The doubled percent signs print as single ones. Growth stops with the first line that
        // reaches 65536 bytes, so the block is slightly larger than that and ends on a whole line.
        char line[128];
        int n = snprintf(line, sizeof line, "Track 01: %4d of %4d MB written (fifo 100%%) [buf  99%%]  16.0x.\r",
                         mb % 700, 700);
        block.append(line, static_cast<size_t>(n));
        if (mb % 50 == 49) block += "\n";
    }
    return block;
}

void BM_LineReaderProgressStream(benchmark::State& state) {
    const std::string block = progressBlock();
    size_t lines = 0;
    for (auto _ : state) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe failed");
            break;
        }
        UniqueFd reader(fds[0]);
        UniqueFd writer(fds[1]);
        std::thread feeder([&] {
            for (size_t sent = 0; sent < streamBytes; sent += block.size()) {
                if (writeAll(writer.get(), block) != static_cast<int>(block.size())) break;
            }
            writer.reset();
        });
        LineReader lineReader(reader.get());
        while (const char* line = lineReader.readLine(0)) {
            benchmark::DoNotOptimize(line);
            ++lines;
        }
        feeder.join();
    }
    // The feeder sends whole blocks, so the byte count is rounded up to a multiple of the block:
    // at 65600 bytes a block, 1599 blocks go out, since 1598 fall short of 104857600.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ((streamBytes + block.size() - 1) / block.size()) *
                                                 block.size()));
    state.counters["lines"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LineReaderProgressStream)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
