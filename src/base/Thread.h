// Thread: base of every long-running activity (connection threads, copy
// workers, the status port). A Thread object is created on the heap, started
// once, runs run() on its own POSIX thread and deletes itself when run()
// returns; threads are detached and never joined. Each Thread has the number
// that the log prints.
//
// Thread safety: the registry (count, next number) is guarded by a static
// mutex; currentThread() reads a thread-local slot without locking. Once
// started, an object is touched only by its own thread, apart from its number.
#pragma once

#include <sys/types.h>

#include <memory>

class Thread {
public:
    Thread();
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // The body; an exception escaping it is logged, not propagated.
    virtual void run() {}

    // Creates and detaches the thread. Returns 0, or the error number of the
    // failed creation: the object is then not started and the caller still
    // owns it.
    int start();
    // Starts an owned thread: on success it owns itself, on failure it is
    // deleted here. Returns 0 or the error number.
    static int launch(std::unique_ptr<Thread> thread);

    int getNumber() const noexcept { return number_; }

    // The Thread of the calling thread, or none.
    static Thread* currentThread() noexcept;
    // In the daemon child right after the fork: renumber the main thread
    // object to the child's pid when it is the only Thread.
    static void afterFork(pid_t pid);
    static int count() noexcept;

private:
    static void* startRoutine(void* self);

    int number_;
};
