/*
 * Runs Thread objects on detached POSIX threads and keeps their count, numbers and per-thread
 * slot. A started object passes through startRoutine, which sets the slot, calls run(), logs what
 * escapes and deletes the object. Static setup creates an extra object for the first thread, and
 * afterFork can replace it in the child.
 */
#include "base/Thread.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <string>

#include "base/Exception.h"
#include "base/Log.h"

namespace {

std::mutex registryMutex;  // guards nextNumber and the changes of threadCount
std::atomic<int> threadCount{0};  // atomic so that currentThread() needs no lock
int nextNumber = 0;
thread_local Thread* currentSlot = nullptr;
std::unique_ptr<Thread> mainThread;  // replaced only by afterFork

// The main thread object stands for the program's first thread; static
// initialisation runs on that thread, so its slot is the right one.
struct MainThreadSetup {
    MainThreadSetup() {
        {
            // The lock ends with this block, because the Thread constructor takes the same
            // non-recursive mutex.
            std::lock_guard<std::mutex> lock(registryMutex);
            nextNumber = static_cast<int>(getpid());
        }
        mainThread = std::make_unique<Thread>();
        currentSlot = mainThread.get();
    }
    ~MainThreadSetup() {
        currentSlot = nullptr;
        mainThread.reset();
    }
} mainThreadSetup;

}  // namespace

Thread::Thread() {
    std::lock_guard<std::mutex> lock(registryMutex);
    ++threadCount;
    number_ = nextNumber++;
}

Thread::~Thread() {
    std::lock_guard<std::mutex> lock(registryMutex);
    --threadCount;
}

int Thread::count() noexcept { return threadCount.load(); }

int Thread::start() {
    pthread_t id;
    int error = pthread_create(&id, nullptr, &Thread::startRoutine, this);
    if (error != 0) return error;
    pthread_detach(id);
    return 0;
}

int Thread::launch(std::unique_ptr<Thread> thread) {
    if (!thread) return EINVAL;
    int error = thread->start();
    // By now the thread may have finished and deleted the object; release() only drops the pointer
    // without touching it.
    if (error == 0) (void)thread.release();  // the thread deletes itself when run() returns
    return error;
}

void* Thread::startRoutine(void* self) {
    Thread* thread = static_cast<Thread*>(self);
    currentSlot = thread;
    int pid = static_cast<int>(getpid());
    // A thread that sees the main object's number as its pid keeps its constructor number; one
    // that sees another pid takes that pid.
    if (mainThread && pid != mainThread->number_) thread->number_ = pid;
    try {
        thread->run();
    } catch (const Exception& e) {
        Log::write(1, "Thread " + std::to_string(thread->number_) + ": uncaught exception: " + e.message());
    } catch (const std::exception& e) {
        Log::write(1, "Thread " + std::to_string(thread->number_) + ": uncaught exception: " + e.what());
    } catch (...) {
        Log::write(1, "Thread " + std::to_string(thread->number_) + ": uncaught exception");
    }
    // Cleared before the delete, so destructors cannot reach the dying object through
    // currentThread().
    currentSlot = nullptr;
    delete thread;
    return nullptr;
}

Thread* Thread::currentThread() noexcept {
    return threadCount.load() == 0 ? nullptr : currentSlot;
}

void Thread::afterFork(pid_t pid) {
    if (count() != 1 || !mainThread || static_cast<int>(pid) == mainThread->number_) return;
    currentSlot = nullptr;
    mainThread.reset();
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        // Set before the new object is made, since its constructor takes its number from here.
        nextNumber = static_cast<int>(pid);
    }
    mainThread = std::make_unique<Thread>();
    currentSlot = mainThread.get();
}
