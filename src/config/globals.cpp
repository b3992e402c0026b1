// The process-wide settings store and the locks of this module.
#include "config/globals.h"

#include <cstdlib>

#include "util/lock.h"

pthread_mutex_t optmutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t showmutex = PTHREAD_MUTEX_INITIALIZER;

TZIBSettingsStore ZIBSettings;

void TZIBSettings::TerminateTexts() {
    for (int i = 0; i < SettingTableSize; i++)
        if (SettingTable[i].text) (this->*SettingTable[i].text).SetZero();
}

const PZIBSettings& TZIBSettingsStore::Cached() const {
    // Each thread keeps the last record it took and the version it had then. Every request
    // reads the settings several times, so the usual case is one atomic read and no lock.
    thread_local PZIBSettings cached;
    thread_local unsigned cachedVersion = 0;
    // (ZIBSettings is the only store, so the cache needs no key.)
    if (cached && version_.load(std::memory_order_acquire) == cachedVersion) return cached;
    TMutexLock g(lock_);
    if (current_ == nullptr) {
        auto fresh = std::make_shared<TZIBSettings>();
        fresh->TerminateTexts();
        // Owned by the store for the life of the process (see the class comment).
        const_cast<TZIBSettingsStore*>(this)->current_ = new PZIBSettings(std::move(fresh));
    }
    cached = *current_;
    cachedVersion = version_.load(std::memory_order_relaxed);
    return cached;
}

PZIBSettings TZIBSettingsStore::Get() const { return Cached(); }

const TZIBSettings& TZIBSettingsStore::Current() const { return *Cached(); }

void TZIBSettingsStore::Publish(const TZIBSettings& s) {
    auto fresh = std::make_shared<TZIBSettings>(s);
    fresh->TerminateTexts();
    PZIBSettings previous;  // released after the lock, outside readers' way
    {
        TMutexLock g(lock_);
        if (current_ == nullptr) {
            current_ = new PZIBSettings(std::move(fresh));
        } else {
            previous = std::move(*current_);
            *current_ = std::move(fresh);
        }
        version_.fetch_add(1, std::memory_order_release);
    }
}

int TZIBSettingsStore::LoadOptions(String& msg) {
    TMutexLock g(optmutex);
    TZIBSettings work(*Get());
    int result = work.LoadOptions_(msg);
    if (result) {
        Publish(work);
    } else {
        // The failed load is dropped; the temporary directory it may have exported is put
        // back to the one in force.
        PZIBSettings kept = Get();
        const char* now = std::getenv("TMPDIR");
        if (kept->tmpDir.Length() > 0 && (now == nullptr || kept->tmpDir != now))
            setenv("TMPDIR", kept->tmpDir.Data(), 1);
    }
    return result;
}

int TZIBSettingsStore::SaveOptions(String& msg) {
    TMutexLock g(optmutex);
    TZIBSettings work(*Get());
    int result = work.SaveOptions_(msg);
    Publish(work);
    return result;
}
