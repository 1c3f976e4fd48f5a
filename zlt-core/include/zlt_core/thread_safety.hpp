#pragma once
// Lock discipline the compiler checks. Under clang with -Wthread-safety these
// annotations let the compiler prove that guarded data is only touched with
// its lock held and that functions marked ZLT_EXCLUDES are never entered holding
// that lock; under other compilers they expand to nothing.
//
// libstdc++'s mutexes carry no annotations, so the project's locks are the
// thin wrappers below, which do.

#include <pthread.h>

#include <mutex>

#if defined(__clang__)
#define ZLT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZLT_THREAD_ANNOTATION(x)
#endif

#define ZLT_CAPABILITY(x) ZLT_THREAD_ANNOTATION(capability(x))
#define ZLT_SCOPED_CAPABILITY ZLT_THREAD_ANNOTATION(scoped_lockable)
#define ZLT_GUARDED_BY(x) ZLT_THREAD_ANNOTATION(guarded_by(x))
#define ZLT_PT_GUARDED_BY(x) ZLT_THREAD_ANNOTATION(pt_guarded_by(x))
#define ZLT_ACQUIRED_BEFORE(...) ZLT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ZLT_ACQUIRED_AFTER(...) ZLT_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ZLT_REQUIRES(...) ZLT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZLT_REQUIRES_SHARED(...) ZLT_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ZLT_ACQUIRE(...) ZLT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZLT_ACQUIRE_SHARED(...) ZLT_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define ZLT_RELEASE(...) ZLT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZLT_RELEASE_SHARED(...) ZLT_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define ZLT_RELEASE_GENERIC(...) ZLT_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define ZLT_TRY_ACQUIRE(...) ZLT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ZLT_EXCLUDES(...) ZLT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZLT_RETURN_CAPABILITY(x) ZLT_THREAD_ANNOTATION(lock_returned(x))
#define ZLT_NO_THREAD_SAFETY_ANALYSIS ZLT_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zlt_core {

/// std::mutex as a capability the analysis can follow.
class ZLT_CAPABILITY("mutex") Mutex {
public:
    void lock() ZLT_ACQUIRE() { mutex_.lock(); }
    void unlock() ZLT_RELEASE() { mutex_.unlock(); }
    bool try_lock() ZLT_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

/// A reader-writer lock as a capability: exclusive for writers, shared for
/// readers. A waiting writer goes before readers that arrive after it
/// (glibc's default lets a steady stream of readers starve writers for
/// ever), so a node under a flood of queries still appends its blocks.
/// Not recursive: a thread that holds it shared never asks for it again.
class ZLT_CAPABILITY("shared mutex") SharedMutex {
public:
    SharedMutex() {
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock_, &attributes);
        pthread_rwlockattr_destroy(&attributes);
    }
    ~SharedMutex() { pthread_rwlock_destroy(&lock_); }
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() ZLT_ACQUIRE() { pthread_rwlock_wrlock(&lock_); }
    void unlock() ZLT_RELEASE() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() ZLT_ACQUIRE_SHARED() { pthread_rwlock_rdlock(&lock_); }
    void unlock_shared() ZLT_RELEASE_SHARED() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
};

/// Holds a Mutex (or a SharedMutex exclusively) for one scope.
template <typename Lockable>
class ZLT_SCOPED_CAPABILITY ExclusiveLock {
public:
    explicit ExclusiveLock(Lockable& lockable) ZLT_ACQUIRE(lockable) : lockable_(lockable) { lockable_.lock(); }
    ~ExclusiveLock() ZLT_RELEASE() { lockable_.unlock(); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    Lockable& lockable_;
};

/// Holds a SharedMutex in shared mode for one scope.
class ZLT_SCOPED_CAPABILITY SharedLock {
public:
    explicit SharedLock(SharedMutex& mutex) ZLT_ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
    ~SharedLock() ZLT_RELEASE() { mutex_.unlock_shared(); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

private:
    SharedMutex& mutex_;
};

}  // namespace zlt_core
