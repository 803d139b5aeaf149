#pragma once
// Locks the compiler can check: std::mutex with the capability attributes of clang's
// -Wthread-safety, so that GUARDED_BY and REQUIRES say what each lock guards and a missing
// lock is a build error in the clang build. Without clang the attributes are nothing.
#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)

class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { m.lock(); }
    void unlock() RELEASE() { m.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m.try_lock(); }

  private:
    friend class CondVar;
    std::mutex m;
};

// Holds `mu` for its scope; a condition variable may release and take it again in a wait.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~MutexLock() RELEASE() { mu_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    friend class CondVar;
    Mutex& mu_;
};

// std::condition_variable over a MutexLock: it allocates nothing, unlike
// std::condition_variable_any, so one that is never destroyed leaves no leak behind.
class CondVar {
  public:
    // Releases the lock while it waits, and holds it again when it returns.
    void wait(MutexLock& lock) {
        std::unique_lock<std::mutex> held(lock.mu_.m, std::adopt_lock);
        cv.wait(held);
        held.release();
    }
    template <typename Clock, typename Duration>
    std::cv_status wait_until(MutexLock& lock,
                              const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock<std::mutex> held(lock.mu_.m, std::adopt_lock);
        const std::cv_status status = cv.wait_until(held, deadline);
        held.release();
        return status;
    }
    void notify_one() { cv.notify_one(); }
    void notify_all() { cv.notify_all(); }

  private:
    std::condition_variable cv;
};
