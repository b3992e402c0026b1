// Programs that resolve names through a hosts file of the test's own: each runs in a mount
// namespace of its own (util-linux unshare, as root) with the file mounted over /etc/hosts,
// so names of known addresses in a known order reach the real resolver, and the machine's
// hosts file is never touched. Where that cannot be done (another system, no privilege),
// Available() says why and the test skips.
#ifndef ZIB_TESTS_E2E_PRIVATE_HOSTS_H
#define ZIB_TESTS_E2E_PRIVATE_HOSTS_H

#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/agent_fixture.h"

namespace e2e {

class PrivateHosts {
public:
    // The machine's own entries (so that its name still resolves) and then lines.
    PrivateHosts(const TempDir& dir, const std::string& lines) : file_(dir.File("hosts")) {
        WriteFile(file_, ReadFile("/etc/hosts") + "\n" + lines);
        for (const char* p : {"/usr/bin/unshare", "/bin/unshare"})
            if (access(p, X_OK) == 0) {
                unshare_ = p;
                break;
            }
        if (unshare_.empty()) {
            reason_ = "no unshare program (util-linux) to give a program a hosts file of its own";
            return;
        }
        RunResult r = Run(Command({"/bin/cat", "/etc/hosts"}));
        if (r.exited != 1 || r.code != 0 || r.out != ReadFile(file_)) {
            reason_ = "cannot mount a hosts file of its own in a private namespace (needs root): " +
                      r.err;
            unshare_.clear();
        }
    }

    bool Available(std::string& reason) const {
        reason = reason_;
        return !unshare_.empty();
    }

    // argv run with the private hosts file as /etc/hosts.
    std::vector<std::string> Command(const std::vector<std::string>& argv) const {
        std::vector<std::string> all = Prefix();
        all.insert(all.end(), argv.begin(), argv.end());
        return all;
    }

    // An agent started with the private hosts file: unshare and the shell exec into it, so
    // the process is the agent itself.
    Agent* StartAgent(const TempDir& dir, const AgentConfig& config) const {
        std::vector<std::string> prefix = Prefix();
        std::vector<std::string> options(prefix.begin() + 1, prefix.end());
        options.push_back(ZIB_BINARY);
        options.push_back("-i");
        return new Agent(dir, config, options, prefix[0]);
    }

private:
    std::vector<std::string> Prefix() const {
        return {unshare_, "-m", "/bin/sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                file_};
    }

    std::string file_;
    std::string unshare_;
    std::string reason_;
};

}  // namespace e2e

#endif
