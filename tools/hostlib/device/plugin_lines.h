// The plug-in writes its diagnostic lines ("rvSize is 0",
// "dds3366d::DeviceIoControl 801") to standard output. A front-end whose
// standard output carries its own table or JSON takes them off it: file
// descriptor 1 becomes a pipe that a thread reads, handing each line to a
// handler (which shows it on standard error, stamped, or drops it), and the
// real standard output is kept for the front-end's own output.
//
// Without a handler the lines are dropped where they are written: std::cout
// writes into nothing (no system call, no thread) and descriptor 1 points at
// /dev/null, so a long-running host pays nothing for them.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

namespace hostlib {

class PluginLines {
public:
    // Called with each line, without its newline, on the reading thread or
    // in Drain(). It must not write to standard output.
    using Handler = std::function<void(const std::string& line)>;

    // An empty handler drops the lines. Throws SetupError when the
    // descriptors cannot be rearranged.
    explicit PluginLines(Handler handler);
    // Hands over what is left (a last line without newline too), stops the
    // thread and puts the real standard output back on descriptor 1.
    ~PluginLines();
    PluginLines(const PluginLines&) = delete;
    PluginLines& operator=(const PluginLines&) = delete;

    // The real standard output.
    std::FILE* Output() const { return output_; }
    // Hands over every line written so far, so that a front-end's own
    // output comes after the plug-in lines that led to it.
    void Drain();

private:
    void Read();
    // Takes what the pipe holds; false at its end. Call with mutex_ held.
    bool TakeAvailable();
    void HandOver(bool all);

    // Takes every character and keeps none.
    class NullBuf : public std::streambuf {
    protected:
        int_type overflow(int_type c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    };

    Handler handler_;
    NullBuf null_;
    std::streambuf* savedCout_ = nullptr;
    int savedStdout_ = -1;
    int readEnd_ = -1;
    std::FILE* output_ = nullptr;
    std::mutex mutex_;
    std::string pending_;
    std::thread reader_;
};

// The local time of now to the millisecond: "20:52:00.123".
std::string ClockStamp();

// The front-ends' handling of the plug-in's lines: with `show`, each on
// standard error with a time stamp ("<program>: 20:52:00.123 plug-in:
// rvSize is 0"); else none (dropped).
PluginLines::Handler PluginLineNotes(bool show);

// A stream buffer that writes to a C stream (the real standard output
// above): a failed write sets the stream's badbit, with errno from the C
// library.
class FileStreamBuf : public std::streambuf {
public:
    explicit FileStreamBuf(std::FILE* file) : file_(file) {}

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    std::FILE* file_;
};

} // namespace hostlib
