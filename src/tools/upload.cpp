// The upload of a new executable: size checked before connecting, progress shown only on a
// terminal, the final reply printed.
#include "tools/upload.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "protocol/client.h"

namespace {

// Reaches ShowProgress as its untyped context. start is set just before the transfer, so the rate
// shown is an average over the whole upload so far.
struct TProgress {
    timeval start;
};

double Seconds(const timeval& since) {
    timeval now;
    gettimeofday(&now, nullptr);
    // The microsecond part may be negative: from 10.9 s to 11.1 s the sum is 1 - 0.8 = 0.2.
    return (double)(now.tv_sec - since.tv_sec) + (double)(now.tv_usec - since.tv_usec) / 1e6;
}

void ShowProgress(long long sent, long long total, void* context) {
    const TProgress* p = static_cast<const TProgress*>(context);
    const int width = 30;
    // Multiplied before dividing, or whole-number division would give 0 until the end: 50 of 200
    // bytes fill 50 * 30 / 200 = 7 places.
    int filled = total > 0 ? (int)(sent * width / total) : width;
    char bar[width + 1];
    for (int i = 0; i < width; i++) bar[i] = i < filled ? '#' : '.';
    bar[width] = '\0';
    const double secs = Seconds(p->start);
    const double rate = secs > 0 ? (double)sent / 1024.0 / secs : 0;
    // The CR draws over the previous progress line; the LF follows only once everything is sent.
    fprintf(stderr, "\r%lld/%lld bytes [%s] %.0f KiB/s", sent, total, bar, rate);
    if (sent >= total) fputc('\n', stderr);
    fflush(stderr);
}

int ReadWhole(const char* path, String& bytes, String& error) {
    FILE* f = fopen(path, "rb");
    if (!f) {
        error = String("cannot open '") + path + "': " + strerror(errno);
        return 0;
    }
    struct stat st;
    // The open file is examined, not the path, so the size checked belongs to the file that is
    // then read.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        fclose(f);
        error = String("not a regular file: '") + path + "'";
        return 0;
    }
    // Larger files are refused by size before anything is read.
    if (st.st_size < ZQ_UPGRADE_MIN || st.st_size > ZQ_UPGRADE_MAX) {
        fclose(f);
        char msg[160];
        snprintf(msg, sizeof msg, "the agent accepts %lld to %lld bytes; '%s' has %lld",
                 ZQ_UPGRADE_MIN, ZQ_UPGRADE_MAX, path, (long long)st.st_size);
        error = msg;
        return 0;
    }
    char buf[65536];
    size_t n;
    bytes = "";
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.AddData(buf, (int)n);
    const int failed = ferror(f);
    fclose(f);
    // A file that grew or shrank while being read is refused too.
    if (failed || bytes.Length() != (int)st.st_size) {
        error = String("cannot read '") + path + "'";
        return 0;
    }
    return 1;
}

}  // namespace

int UploadExecutable(const char* host, int port, const String& password, int timeoutMs,
                     const char* path) {
    String bytes, error, reply;
    if (!ReadWhole(path, bytes, error)) {
        fprintf(stderr, "zib-query: %s\n", error.SetZero().Data());
        return 2;
    }
    TProgress progress;
    gettimeofday(&progress.start, nullptr);
    // Progress goes to stderr, which leaves stdout to the agent's reply.
    const int tty = isatty(STDERR_FILENO);
    int rc = zqUpgrade(host, port, password, bytes, timeoutMs, tty ? ShowProgress : nullptr,
                       &progress, reply, error);
    if (rc != ZQ_OK) {
        error.SetZero();
        // The leading line break ends a progress line that may be unfinished.
        fprintf(stderr, "\nzib-query: no reply from %s:%d: %s\n", host, port,
                error.Length() ? error.Data() : zqResultText(rc));
        return 3;
    }
    // The reply's lines; the lone CR after the last LF is the end marker.
    String shown(reply);
    while (shown.Length() > 0 && (shown[shown.Length()] == '\r' || shown[shown.Length()] == '\n'))
        shown.SetLength(shown.Length() - 1);
    if (shown.Length() > 0) fwrite(shown.Data(), 1, (size_t)shown.Length(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
    // Tested on the reply itself, because shown has lost its trailing line ends: "200" with its LF
    // passes, "2000" or a "200" without LF does not.
    const int ok = reply.Length() >= 4 && memcmp(reply.Data(), "200\n", 4) == 0;
    return ok ? 0 : 1;
}
