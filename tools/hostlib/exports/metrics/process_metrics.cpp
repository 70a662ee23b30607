/*
 * Reads the process's own figures from /proc, sysconf and getrlimit at each call and appends them
 * to the exposition text, keeping nothing between calls. The readers report failure by value (an
 * empty list, 0 or -1), and the append function then leaves out just the families that need that
 * source. The stat fields are read once and feed CPU time, memory and start time, the last of
 * which also needs the boot time.
 */
#include "process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "exposition_text.h"

namespace hostlib {

namespace {

// The fields of /proc/self/stat after the command's closing parenthesis
// (field 3, the state, first); empty when it cannot be read.
std::vector<std::string> StatFields()
{
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may itself hold spaces and parentheses, so the last parenthesis ends it:
    // "12 (a) b) S 1" gives the fields S and 1.
    const auto close = text.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos) {
        return fields;
    }
    std::istringstream rest(text.substr(close + 1));
    for (std::string f; rest >> f;) {
        fields.push_back(f);
    }
    return fields;
}

// The system's boot time, seconds since the epoch; 0 when unknown.
double BootTime()
{
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("btime ", 0) == 0) {
            return std::atof(line.c_str() + 6);
        }
    }
    return 0;
}

long OpenFds()
{
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return -1;
    }
    long n = 0;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(d);
    return n - 1; // the directory's own descriptor
}

void One(std::string& out, const char* name, const char* type, const char* help, const std::string& labels,
         double value)
{
    AppendFamily(out, name, type, help);
    AppendSample(out, name, labels, NumberText(value));
}

} // namespace

void AppendProcessFamilies(std::string& out, const std::string& labels)
{
    const long tick = sysconf(_SC_CLK_TCK);
    const long page = sysconf(_SC_PAGESIZE);
    const auto f = StatFields();
    // After the parenthesis: [0] state, ... [11] utime, [12] stime, [19] starttime, [20] vsize, [21] rss.
    if (f.size() > 21 && tick > 0) {
        // Both times count clock ticks: 250 user and 50 system at 100 ticks a second make 3
        // seconds.
        const double cpu = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / static_cast<double>(tick);
        One(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.", labels,
            cpu);
        One(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", labels,
            std::atof(f[20].c_str()));
        if (page > 0) {
            // The resident size is in pages, the virtual size above in bytes: 2560 pages of 4096
            // bytes are 10485760.
            One(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", labels,
                std::atof(f[21].c_str()) * static_cast<double>(page));
        }
        const double boot = BootTime();
        if (boot > 0) {
            // The start counts ticks from boot: boot 1000 and 4200 ticks at 100 a second give
            // 1042.
            One(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
                labels, boot + std::atof(f[19].c_str()) / static_cast<double>(tick));
        }
    }
    const long fds = OpenFds();
    if (fds >= 0) {
        One(out, "process_open_fds", "gauge", "Number of open file descriptors.", labels, static_cast<double>(fds));
    }
    rlimit limit{};
    // An unlimited count has no number to show.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        One(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.", labels,
            static_cast<double>(limit.rlim_cur));
    }
}

} // namespace hostlib
