// The benchmark binary's entry: runs the suite in a scratch working
// directory (the settings files are found relative to it), sends the
// plug-in's standard output to /dev/null (or --plugin-output=PATH) while the
// report goes to the original standard output, and ends with the goals.
#include <benchmark/benchmark.h>
#include <ext/stdio_filebuf.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench_inputs.h"
#include "goal_report.h"

namespace {

// Moves fd 1 to PATH and returns a descriptor on the original output.
int DivertStdout(const std::string& path)
{
    std::fflush(stdout);
    std::cout.flush();
    const int original = ::dup(STDOUT_FILENO);
    const int target = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (original < 0 || target < 0 || ::dup2(target, STDOUT_FILENO) < 0) {
        std::perror("cannot divert standard output");
        std::exit(2);
    }
    ::close(target);
    return original;
}

} // namespace

int main(int argc, char** argv)
{
    std::string pluginOutput = "/dev/null";
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        const char* prefix = "--plugin-output=";
        if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) {
            pluginOutput = argv[i] + std::strlen(prefix);
        } else {
            args.push_back(argv[i]);
        }
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) {
        return 1;
    }

    char scratch[] = "/tmp/dds3366d-bench.XXXXXX";
    if (::mkdtemp(scratch) == nullptr || ::chdir(scratch) != 0) {
        std::perror("cannot make a scratch directory");
        return 2;
    }
    bench::WriteIniFile();

    const int reportFd = DivertStdout(pluginOutput);
    __gnu_cxx::stdio_filebuf<char> reportBuf(reportFd, std::ios::out);
    std::ostream report(&reportBuf);

    const bool color = ::isatty(reportFd) && std::getenv("TERM") != nullptr;
    bench::GoalReporter reporter(static_cast<benchmark::ConsoleReporter::OutputOptions>(
        benchmark::ConsoleReporter::OO_Tabular | (color ? benchmark::ConsoleReporter::OO_Color : 0)));
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    report.flush();

    std::remove("ini/dds3366d.ini");
    ::rmdir("ini");
    if (::chdir("/") == 0) {
        ::rmdir(scratch);
    }
    return 0;
}
