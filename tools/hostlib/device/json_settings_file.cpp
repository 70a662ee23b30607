/*
 * Reads a settings file into memory and parses it. The checks run on the opened descriptor, not on
 * the path, so the file examined is the file read. A failure ends in a SetupError that names the
 * file, and Fd closes the descriptor on the way out.
 */
#include "json_settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include "json_text.h"
#include "setup_error.h"

namespace hostlib {

namespace {

struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

} // namespace

Json::Value LoadSettingsFile(const std::string& path)
{
    const std::string what = "settings " + path;
    // Non-blocking, so that opening a FIFO without a writer does not hang.
    Fd f{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (f.fd < 0) {
        // Saved first, because getcwd below may overwrite errno.
        const int err = errno;
        std::string where;
        // Only a missing file with a relative path gets the working directory added, since that is
        // where it was looked up.
        if (err == ENOENT && !path.empty() && path[0] != '/') {
            char cwd[4096];
            where = std::string(" (working directory ") + (getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") + ")";
        }
        throw SetupError("cannot read " + what + ": " + std::strerror(err) + where);
    }
    struct stat st {};
    if (fstat(f.fd, &st) != 0) {
        throw SetupError("cannot read " + what + ": " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        throw SetupError("cannot read " + what + ": it is a directory");
    }
    if (!S_ISREG(st.st_mode)) {
        throw SetupError("cannot read " + what + ": not a regular file");
    }
    if (static_cast<unsigned long long>(st.st_size) > kMaxSettingsBytes) {
        throw SetupError("cannot read " + what + ": larger than 16 MiB");
    }
    std::string text;
    char buffer[65536];
    while (true) {
        const ssize_t n = read(f.fd, buffer, sizeof buffer);
        // A signal interrupted the read before any data came, so it is repeated.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw SetupError("cannot read " + what + ": " + std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // The file may have grown since fstat, so the limit is applied to the bytes read as well.
        if (text.size() > kMaxSettingsBytes) {
            throw SetupError("cannot read " + what + ": larger than 16 MiB");
        }
    }
    Json::Value settings;
    std::string error;
    if (!ParseJsonText(text, settings, error)) {
        throw SetupError(what + " are not valid JSON: " + error);
    }
    return settings;
}

} // namespace hostlib
