// Telling a processor fault from a signal that was sent. Systems disagree on the codes of
// sent signals (Linux: zero or negative; NetBSD also has SI_NOINFO, 32767), so the fault
// codes themselves are tested.
#include "util/platform.h"

#include <signal.h>

int PlatformIsHardwareFault(const siginfo_t* info) {
    if (!info) return 0;
    const int code = info->si_code;
    switch (info->si_signo) {
        case SIGSEGV:
            if (code == SEGV_MAPERR || code == SEGV_ACCERR) return 1;
#ifdef SEGV_BNDERR
            if (code == SEGV_BNDERR) return 1;
#endif
#ifdef SEGV_PKUERR
            if (code == SEGV_PKUERR) return 1;
#endif
#ifdef SI_KERNEL
            // Linux reports a general protection fault (a non-canonical address) so.
            if (code == SI_KERNEL) return 1;
#endif
            return 0;
        case SIGBUS: return code == BUS_ADRALN || code == BUS_ADRERR || code == BUS_OBJERR ? 1 : 0;
        default: return 0;
    }
}
