// The platform layer: every system call whose name, form or meaning differs between the
// systems the agent runs on (NetBSD first, Linux for development) is made here and nowhere
// else. Each concern has a small file of its own (platform_<concern>.cpp); which path a
// build takes is decided by the feature checks of cmake/platform.cmake, never by testing
// for a system by name.
//
// Conventions as in the rest of util/: return codes, errno kept for the caller where a
// function says so, nothing logs. Every function may be called from any thread.
#ifndef ZIB_UTIL_PLATFORM_H
#define ZIB_UTIL_PLATFORM_H

#include <pthread.h>
#include <dirent.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

// ---- Sockets and pipes (platform_socket.cpp) ----

// accept() whose new descriptor is close-on-exec: atomically where the system can
// (paccept, accept4), else accept and fcntl. With nonBlocking the new descriptor is also
// non-blocking, in the same call where the system can. Returns the descriptor, or -1 with
// errno.
int PlatformAccept(int lsock, sockaddr* addr, socklen_t* addrLen, int nonBlocking = 0);

// A socket that is close-on-exec from its creation where the system can, else right after.
// Returns the descriptor, or -1 with errno.
int PlatformSocket(int domain, int type, int protocol);

// Asks the system not to raise SIGPIPE for writes on this socket, where it has such a
// socket option; sending through PlatformSend is safe either way. Returns 1, or 0 with errno
// when the option exists and was refused.
int PlatformSocketNoSigPipe(int fd);

// Makes an IPv6 socket, before its bind, take IPv4 peers too (IPV6_V6ONLY off): one socket
// then serves both families. Some systems keep it on by default (NetBSD) or refuse to
// turn it off (OpenBSD). Returns 1, or 0 with errno when the system refused. With on 0 it
// makes the socket take IPv6 peers only (IPV6_V6ONLY on), whatever the system's default, so
// that an IPv4 socket can listen on the same port beside it.
int PlatformSocketDualStack(int fd, int on = 1);

// Asks the system to acknowledge every segment of this TCP stream at once rather than delay
// the acknowledgement, where it has such an option (it may drop back to delaying later).
// Returns 1 when set, 0 where the system has no such option or refused it.
int PlatformSocketQuickAck(int fd);

// send() and sendto() that never raise SIGPIPE: a write to a closed peer fails with EPIPE
// instead. One call of the system function (EINTR is the caller's to retry); same results.
ssize_t PlatformSend(int fd, const void* buf, size_t len, int flags);
// The send flag that asks the system to hold a stream's data back for what follows (a
// shutdown then sends the end of the stream in the same segment), or 0 where it has none.
int PlatformSendMoreFlag();
ssize_t PlatformSendTo(int fd, const void* buf, size_t len, int flags, const sockaddr* to,
                       socklen_t toLen);

// The datagram socket of the system's local logger (where syslog() sends).
const char* PlatformSyslogSocket();

// pipe() whose two ends are close-on-exec. Returns 0, or -1 with errno.
int PlatformPipe(int fds[2]);

// Moves fd to a close-on-exec descriptor above `highest` (closing fd) unless it is above
// already, so that descriptors kept for other uses (standard streams, a child's streams) are
// never taken. Returns the descriptor, or -1 with errno (fd is closed then too).
int PlatformMoveFdAbove(int fd, int highest);

// open()'s O_CLOEXEC and O_NOFOLLOW are taken as given everywhere (POSIX.1-2008; the build
// refuses a system without them), so no caller keeps a fallback of its own.

// ---- Clocks (platform_clock.cpp) ----

// The monotonic clock, which no change of the system time moves: now, and now in whole
// milliseconds (the clock every deadline and interval of the agent is measured on).
void PlatformMonotonicNow(struct timespec& ts);
int64_t PlatformMonotonicMs();

// Initialises cond so that pthread_cond_timedwait takes its deadline on the clock of
// PlatformMonotonicNow. Returns 0, or an error number as pthread_cond_init does.
int PlatformCondInitMonotonic(pthread_cond_t* cond);

// ---- Processes (platform_process.cpp) ----

// The highest signal number the system has (the last one a child's dispositions are reset
// for).
int PlatformHighestSignal();

// Raises the soft limit of open descriptors to the hard one, or to the largest the system
// takes where it refuses an unlimited one. Returns the limit then in force, at most `most`;
// 1024 when the limit cannot be read.
long PlatformRaiseDescriptorLimit(long most);

// ---- Starting programs (platform_spawn.cpp) ----

// A program to start as a child of its own session, with every signal at its default action
// and none blocked, fd[0..3] as its descriptors 0-3 (-1: that one closed) and no other
// descriptor open, in workDir (when not null).
struct TPlatformChild {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* workDir = nullptr;
    int fd[4] = {-1, -1, -1, -1};  // any descriptors of the caller, the same one more than once too
};

// 1 when PlatformSpawnChild can start such a child without a copy of this process (the
// system's posix_spawn has a session, a working directory and the closing of descriptors for
// its child, and reports a failed exec through its result); 0 when the caller must fork.
int PlatformCanSpawnChild();

// Starts child.path (no PATH search, no shell for a file that is no executable image).
// Returns 0 with pid set, or the error number: why the working directory could not be
// entered or the program not run (ENOENT, EACCES, ENOEXEC, ETXTBSY...), EAGAIN or ENOMEM when
// no process could be made, ENOSYS where PlatformCanSpawnChild says 0.
int PlatformSpawnChild(const TPlatformChild& child, pid_t& pid);

// ---- Sleeping (platform_sleep.cpp) ----

// Sleeps at least the given time; a signal delivered meanwhile does not shorten it.
// Negative or zero times return at once.
void PlatformSleepUs(int64_t micros);
void PlatformSleepMs(int64_t millis);

// ---- Faults (platform_fault.cpp) ----

// 1 when info describes a fault the processor raised (an invalid or forbidden address, a
// misaligned or failed bus access), which repeats as soon as the handler returns; 0 for a
// signal some process sent, or one without information. Safe in a signal handler.
int PlatformIsHardwareFault(const siginfo_t* info);

// ---- Processor (platform_cpu.cpp) ----

// 1 when the processor has carry-less multiplication (PCLMULQDQ) and SSE2, which code built
// with __attribute__((target("pclmul,sse2"))) needs; 0 when not, or on other processors.
int PlatformCpuHasCarrylessMultiply();

// How many processors this process may run on: those of its affinity mask where the system
// has one, else those online; at least 1.
int PlatformUsableCpus();

// Folds the reflected CRC-32 (polynomial 0xEDB88320) of p[0..n) with carry-less
// multiplication where the processor has it, starting from register crc. On 1, *used bytes
// (at least 64, a multiple of 16) were consumed and rest holds 16 bytes whose register from
// 0 is the register after them; the caller finishes rest and p[*used..n) its own way. 0 when
// the processor cannot (or n < 64): nothing consumed.
int PlatformCrc32Fold(uint32_t crc, const unsigned char* p, size_t n, unsigned char rest[16],
                      size_t* used);

// ---- Threads (platform_thread.cpp) ----

// A stack size for pthread_attr_setstacksize that is at least wanted and that the system
// accepts: no smaller than its minimum nor than 16 KiB, a whole number of pages.
size_t PlatformThreadStackSize(size_t wanted);

// Names the calling thread for debuggers and process listings, cut to what the system
// keeps. 1 when named, 0 when the system refused, -1 when it has no thread names.
int PlatformSetThreadName(const char* name);

// Gives the allocator's free memory back to the system where the C library can (after a
// peak of sessions); 1 when something was released, 0 when nothing was or it cannot.
int PlatformReleaseFreeMemory();
// Whether freed memory goes back to the system in this build: by PlatformReleaseFreeMemory,
// or by the allocator itself. 0 for glibc's allocator without malloc_trim (a build without
// its extensions), which keeps what its arenas once held.
int PlatformFreeMemoryReturns();
// Caps the allocator's per-thread arenas at n where the C library has them, before threads
// are started: memory freed by one session thread is then reused by the next. 1 when set.
int PlatformLimitAllocatorArenas(int n);

// ---- Error texts (platform_error.cpp) ----

// The system's text for error number err into buf: at most size - 1 characters and a NUL,
// thread-safe. An unknown number gives "Unknown error <n>". Returns buf.
char* PlatformErrorText(int err, char* buf, size_t size);

// ---- File systems (platform_fs.cpp) ----

// Space of the file system that holds path, in bytes: total, free (including the blocks
// kept for the superuser) and available to an ordinary user. The unit is the fundamental
// block size, or the block size where the system reports none. Returns 1, or 0 with errno
// set (the values untouched).
int PlatformFreeSpace(const char* path, double& totalBytes, double& freeBytes,
                      double& availableBytes);

// The type of a folder entry as the folder itself tells it, saving an examination of the
// entry: 'd' a folder, 'f' a regular file, 'l' a symbolic link, 'o' anything else; 0 when the
// system or the file system does not tell (the caller examines the entry then).
int PlatformDirEntryType(const struct dirent* e);

// ---- Users (platform_user.cpp) ----

// Makes the calling process run as uid and gid alone, with no supplementary groups where the
// system keeps them. Returns 1, or 0 with errno set. Only root may call it usefully.
int PlatformBecomeUser(uid_t uid, gid_t gid);

#endif
