// Debian's rsyslogd as a child of a test, from a private configuration: it takes messages
// on the inputs the test names (a loopback UDP port, a socket in the test's folder) and
// writes every one, with its priority, facility, severity and raw text, to a file in the
// test's folder. Nothing system-wide is touched.
#ifndef ZIB_TESTS_E2E_RSYSLOG_RECEIVER_H
#define ZIB_TESTS_E2E_RSYSLOG_RECEIVER_H

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/agent_fixture.h"

namespace e2e {

class RsyslogReceiver {
public:
    // The rsyslogd binary, or "" when it is not installed.
    static std::string Binary() {
        std::vector<std::string> dirs = {"/usr/sbin", "/sbin", "/usr/local/sbin"};
        if (const char* path = getenv("PATH")) {
            std::string p(path);
            for (size_t start = 0; start <= p.size();) {
                size_t colon = p.find(':', start);
                if (colon == std::string::npos) colon = p.size();
                if (colon > start) dirs.push_back(p.substr(start, colon - start));
                start = colon + 1;
            }
        }
        for (const std::string& d : dirs) {
            const std::string candidate = d + "/rsyslogd";
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        return "";
    }

    // inputs: the configuration lines that load the input modules and open the inputs.
    RsyslogReceiver(const TempDir& dir, const std::string& binary, const std::string& inputs)
        : dir_(dir) {
        const std::string conf = dir.File("rsyslog.conf");
        WriteFile(conf, "global(workDirectory=\"" + dir.Path() + "\")\n" + inputs +
                            "template(name=\"fields\" type=\"string\" string=\"%pri% "
                            "%syslogfacility-text% %syslogseverity-text% %rawmsg%\\n\")\n"
                            "*.* action(type=\"omfile\" file=\"" +
                            Received() + "\" template=\"fields\")\n");
        const std::string out = dir.File("rsyslogd.out");
        const std::string pidFile = dir.File("rsyslogd.pid");
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execl(binary.c_str(), binary.c_str(), "-n", "-f", conf.c_str(), "-i", pidFile.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~RsyslogReceiver() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 250; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            struct timespec ts = {0, 20 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    RsyslogReceiver(const RsyslogReceiver&) = delete;
    RsyslogReceiver& operator=(const RsyslogReceiver&) = delete;

    std::string Received() const { return dir_.File("received.log"); }
    std::string Output() const { return ReadFile(dir_.File("rsyslogd.out")); }

    // Waits until ready() says the inputs are open; false when the receiver ended first or
    // the time ran out.
    template <class Ready>
    bool WaitReady(Ready ready, int timeoutMs) {
        return WaitUntil(
                   [&] {
                       if (pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) == pid_) {
                           pid_ = -1;
                           return true;  // ended: told by pid_ below
                       }
                       return ready();
                   },
                   timeoutMs) &&
               pid_ > 0;
    }

private:
    const TempDir& dir_;
    pid_t pid_ = -1;
};

}  // namespace e2e

#endif
