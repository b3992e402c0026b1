// Files and loopback ports for the tests and the benchmarks: whole files read and written,
// and a port nothing listens on.
#ifndef ZIB_TESTS_SUPPORT_FILES_H
#define ZIB_TESTS_SUPPORT_FILES_H

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace support {

// The whole file, "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// Creates or truncates path with exactly bytes; false when that failed.
// The names in a folder, "." and ".." left out; none when it cannot be opened.
inline std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (!d) return names;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

inline bool WriteFile(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// Whether a socket of this type can bind port of the loopback address of family now.
inline bool PortBindable(int family, int type, int port) {
    const int s = socket(family, type, 0);
    if (s < 0) return family != AF_INET;  // no IPv6 here: nothing to collide with
    bool ok;
    if (family == AF_INET) {
        sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
        sockaddr_in6 a;
        std::memset(&a, 0, sizeof a);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        // A host without the IPv6 loopback address has nothing there to collide with.
        ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EADDRNOTAVAIL;
    }
    close(s);
    return ok;
}

// A port of 127.0.0.1 (and ::1) that nothing uses right now, for a TCP (SOCK_STREAM) or UDP
// (SOCK_DGRAM) peer; 0 when none was found. Taken at random below the systems' ranges of
// ephemeral ports (32768 and up on Linux, 49152 and up on NetBSD), not asked of the system:
// a port the system gave for a bind to port 0 is free to be given again, to another test or
// as the source port of one of the many connections tests open, before the agent that was
// to listen on it has bound it.
inline int FreePort(int type = SOCK_STREAM) {
    static std::mt19937 pick(static_cast<unsigned>(std::random_device{}()) ^
                             static_cast<unsigned>(getpid()));
    static std::mutex pickLock;
    for (int tries = 0; tries < 500; tries++) {
        int port;
        {
            std::lock_guard<std::mutex> hold(pickLock);
            port = 20000 + static_cast<int>(pick() % 12000);
        }
        if (PortBindable(AF_INET, type, port) && PortBindable(AF_INET6, type, port)) return port;
    }
    return 0;
}

}  // namespace support

#endif
