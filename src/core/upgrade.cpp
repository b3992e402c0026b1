// Remote upgrade: the "UpgradeCode" request, the transfer of the new executable, its check and
// the script that swaps the executables when the listening loop runs it.
//
// The new executable and the script lie in the agent's private temporary folder under fixed
// names, and the agent often runs as root: each is created afresh and exclusively (an
// existing file or a planted link is removed first, never followed), owner-only while it is
// written, and made 0755 only when complete.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/globals.h"
#include "core/dispatcher.h"
#include "core/lifecycle.h"
#include "core/upgrade.h"
#include "core/zib.h"
#include "net/iplib.h"
#include "protocol/zib_const.h"
#include "util/fileutils.h"
#include "util/lock.h"
#include "util/tempfile.h"

namespace {

const int TRAILER_SIZE = 16;

// "dir/name", or 0 when it does not fit size bytes with its NUL.
int TempFilePath(const String& dir, const char* name, char* out, int size) {
    String d(dir);
    d.SetZero();
    const char* sep = (d.Length() > 0 && d[d.Length()] == '/') ? "" : "/";
    int n = snprintf(out, (size_t)size, "%s%s%s", d.Length() ? d.Data() : "", sep, name);
    return n >= 0 && n < size;
}

// Creates path for writing, owner-only, never through an existing name.
FILE* CreateExclusive(const char* path) {
    unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "wb");
    if (f == nullptr) close(fd);
    return f;
}

void CloseFile(UpgradeRec& rec) {
    if (rec.file) fclose(rec.file);
    rec.file = nullptr;
}

void RemoveTempFile(UpgradeRec& rec) {
    CloseFile(rec);
    if (rec.tempPath.Length() > 0) {
        String p(rec.tempPath);
        unlink(p.SetZero().Data());
    }
}

// Ends the transfer with an error: the temporary file goes, the upgrade is given back.
int Failed(UpgradeRec& rec, String& error, const char* text) {
    if (error.Length() == 0) error = text;
    RemoveTempFile(rec);
    rec.ClearanceUpgrade();
    return 0;
}

// Copies the checked executable from to path, beside the agent's own, created afresh and
// exclusively, written to the disk and made 0755 whatever the umask: so the swap that the
// script makes later is a rename in one folder, which cannot fail for want of room, and a
// full or read-only file system is told in this session. 1, or 0 with the reason in error
// (nothing is left at path then).
int InstallBeside(const char* from, const char* path, String& error) {
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = String("Cannot read the new executable: ") + GetErrorStr(errno);
        return 0;
    }
    unlink(path);
    const int out = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    int e = out < 0 ? errno : 0;
    char buf[16384];
    while (e == 0) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) e = errno;
        if (n <= 0) break;
        for (ssize_t done = 0; done < n && e == 0;) {
            const ssize_t w = write(out, buf + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) e = w < 0 ? errno : EIO;
            else done += w;
        }
    }
    if (e == 0 && fsync(out) != 0) e = errno;
    if (e == 0 && fchmod(out, 0755) != 0) e = errno;
    if (out >= 0 && close(out) != 0 && e == 0) e = errno;
    close(in);
    if (e == 0) return 1;
    if (out >= 0) unlink(path);
    error = String("Cannot write ") + path + ": " + GetErrorStr(e);
    return 0;
}

// The whole file and the whole trailer are in: check the digest, put the new executable
// beside the agent's own and write the script.
int Complete(UpgradeRec& rec, String& error) {
    String path(rec.tempPath);
    path.SetZero();
    const int closed = fclose(rec.file) == 0;
    rec.file = nullptr;
    if (!closed) return Failed(rec, error, "Write error");
    if (chmod(path.Data(), 0755) != 0) return Failed(rec, error, "Cannot set exec flag new module");

    unsigned char digest[TRAILER_SIZE];
    MD5Close(&rec.digest, digest);
    String opened = DecodeData(rec.trailer, rec.sessionKey);
    if (opened.Length() != TRAILER_SIZE || memcmp(opened.Data(), digest, TRAILER_SIZE) != 0)
        return Failed(rec, error, "Wrong CRC");

    PZIBSettings s = ZIBSettings.Get();
    String beside = s->zibPath + UPGRADE_BESIDE_SUFFIX;
    beside.SetZero();
    String installError;
    if (!InstallBeside(path.Data(), beside.Data(), installError)) {
        showmessage("Upgrade failed: %s\n", LOCAL, mtBad, 1, installError.SetZero().Data());
        return Failed(rec, error, installError.Data());
    }
    // Only the copy beside the agent is needed from here on.
    RemoveTempFile(rec);
    char script[UPGRADE_SCRIPT_PATH_SIZE];
    FILE* f = nullptr;
    int ok = TempFilePath(TempFolderFor(s->tmpDir), UPGRADE_SCRIPT, script, sizeof script);
    if (ok) f = CreateExclusive(script);
    if (f == nullptr) {
        ok = 0;
    } else {
        String text = UpgradeScriptText(s->zibPath, beside, script);
        ok = fwrite(text.Data(), 1, (size_t)text.Length(), f) == (size_t)text.Length();
        if (fclose(f) != 0) ok = 0;
        if (ok && chmod(script, 0755) != 0) {
            ok = 0;
            error = "Cannot set exec flag for script";
        }
    }
    if (!ok) {
        if (f != nullptr) unlink(script);
        unlink(beside.Data());
        return Failed(rec, error, "Binary code transferred. Cannot create script file");
    }
    rec.ClearanceUpgrade();
    TMutexLock lock(thread_mutex);
    ZIBFlags.upgradeScript = script;
    return 1;
}

}  // namespace

UpgradeRec::~UpgradeRec() {
    if (active) {
        RemoveTempFile(*this);
        ClearanceUpgrade();
    } else {
        CloseFile(*this);
    }
}

int UpgradeRec::RequestUpgrade(const String& key) {
    TMutexLock lock(upgrade_mutex);
    if (ZIBFlags.upgradeBusy) return 0;
    ZIBFlags.upgradeBusy = 1;
    active = 1;
    sessionKey = key;
    return 1;
}

void UpgradeRec::ClearanceUpgrade() {
    TMutexLock lock(upgrade_mutex);
    if (active) ZIBFlags.upgradeBusy = 0;
    active = 0;
}

int DoUpgrading(UpgradeRec& rec, const char* data, int length, String& error) {
    error = "";
    if (!rec.active) return 0;
    if (rec.tempPath.Length() == 0) {
        rec.tempPath =
            IncludeTrailingPathDelimiter(TempFolderFor(ZIBSettings.Get()->tmpDir)) + UPGRADE_FILE;
        rec.tempPath.SetZero();
        rec.file = CreateExclusive(rec.tempPath.Data());
        if (rec.file == nullptr) {
            rec.tempPath = "";
            return Failed(rec, error, "Cannot create temp file");
        }
        MD5Open(&rec.digest);
    }
    if (data == nullptr || length <= 0) return 1;

    if (rec.receivedSize < rec.expectedSize) {
        long long room = rec.expectedSize - rec.receivedSize;
        int n = room < length ? (int)room : length;
        if (fwrite(data, 1, (size_t)n, rec.file) != (size_t)n)
            return Failed(rec, error, "Write error");
        MD5Digest(&rec.digest, data, (unsigned)n);
        rec.receivedSize += n;
        data += n;
        length -= n;
    }
    if (length <= 0) return 1;

    // Bytes past the announced size are the trailer. It may be split over reads; more than
    // its size can never be right.
    rec.trailer.AddData(data, length);
    if (rec.trailer.Length() < TRAILER_SIZE) return 1;
    return Complete(rec, error);
}

int FinishUpgrading(UpgradeRec& rec, String& error) {
    error = "";
    if (!rec.active || rec.trailer.Length() == 0) return 0;
    return Complete(rec, error);
}

String UpgradeScriptText(const String& zibPath, const String& newPath, const String& scriptPath) {
    // The new executable lies complete beside the old one already (the session put it there),
    // so the swap is one rename over it: the old one stays whole until then. The outcome goes
    // to the image started at the end, which logs it, and that image replaces the shell in the
    // same process.
    String t("#! /bin/sh\n");
    t += String("oldZIB=") + ShellQuoted(zibPath) + "\n";
    t += String("newZIB=") + ShellQuoted(newPath) + "\n";
    t += String("script=") + ShellQuoted(scriptPath) + "\n";
    t += "outcome=installed\n";
    t += "if ! error=`mv -f \"$newZIB\" \"$oldZIB\" 2>&1`; then\n";
    t += "  outcome=\"failed: $error\"\n";
    t += "fi\n";
    t += "rm -f \"$newZIB\" \"$script\"\n";
    t += String(UPGRADE_ENV) + "=$outcome\n";
    t += String("export ") + UPGRADE_ENV + "\n";
    t += "exec \"$oldZIB\" \"$@\"\n";
    return t;
}

void UpgradeRequest(TDispatchContext& ctx) {
    UpgradeRec& rec = ctx.upgrade;
    if (!rec.RequestUpgrade(ctx.request.GetSessionKey())) {
        ctx.reply.SetResult(ZIB_RESULT_UPGRADE_BUSY);
        return;
    }
    // A size that is not a number reads as 0 and is refused with the others.
    const double size = zibDecodeInt64(ctx.params.GetParam(1, 1));
    rec.expectedSize = size > 0 && size < 1e12 ? (long long)size : 0;
    if (rec.expectedSize < UPGRADE_MIN_SIZE || rec.expectedSize > UPGRADE_MAX_SIZE) {
        rec.ClearanceUpgrade();
        ctx.reply.Fail(ZIB_RESULT_BAD_PARAM, "Wrong file parameter(s)");
        return;
    }
    // The new executable starts on the settings file as it is now: not worth sending when
    // no image could start on it.
    String refused;
    if (!CheckNextImageSettings(refused, 1)) {
        rec.ClearanceUpgrade();
        SettingsRefused("Upgrade", refused);
        ctx.reply.Fail(ZIB_RESULT_MANAGE_FAILED, refused);
        return;
    }
    String error;
    if (DoUpgrading(rec, nullptr, 0, error)) ctx.reply.SetResult(ZIB_RESULT_OK);
    else ctx.reply.Fail(ZIB_RESULT_MANAGE_FAILED, error);
}
