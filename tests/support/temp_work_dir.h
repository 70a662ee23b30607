// Temporary directories for the tests. TempDir: a fresh directory under
// /tmp, removed with all it holds when it goes out of scope. TempWorkDir: one
// that is also the process's working directory meanwhile (the device reads
// its settings files from ./ini/ relative to it), the old one back after.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

class TempDir {
public:
    // Named /tmp/dds3366d-<what>.XXXXXX, so that one left by a crash tells
    // which test made it.
    explicit TempDir(const std::string& what = "work")
    {
        std::string name = "/tmp/dds3366d-" + what + ".XXXXXX";
        if (mkdtemp(name.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed for " + name);
        }
        path_ = name;
    }
    ~TempDir()
    {
        std::error_code ec;
        // A test may have taken the owner's rights to it away.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Writes a file at a path relative to the directory, making its parents;
    // its full path.
    std::string Write(const std::string& relative, const std::string& text) const
    {
        const std::filesystem::path p = std::filesystem::path(path_) / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
        return p.string();
    }
    // Removes a file or directory below the directory, if present.
    void Remove(const std::string& relative) const
    {
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(path_) / relative, ec);
    }
    const std::string& Path() const { return path_; }
    // The full path of a name in the directory.
    std::string operator/(const std::string& relative) const
    {
        return (std::filesystem::path(path_) / relative).string();
    }

private:
    std::string path_;
};

class TempWorkDir : public TempDir {
public:
    explicit TempWorkDir(const std::string& what = "work") : TempDir(what)
    {
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(Path());
    }
    ~TempWorkDir()
    {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }

private:
    std::filesystem::path old_;
};
