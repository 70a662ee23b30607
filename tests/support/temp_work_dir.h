// Moves the process's working directory to a fresh temporary directory (the
// device reads its settings files from ./ini/ relative to it) and back, and
// removes the directory, when it goes out of scope.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

class TempWorkDir {
public:
    TempWorkDir()
    {
        char tmpl[] = "/tmp/dds3366d-work-XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (made == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = made;
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    ~TempWorkDir()
    {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    TempWorkDir(const TempWorkDir&) = delete;
    TempWorkDir& operator=(const TempWorkDir&) = delete;

    // Writes a file at a path relative to the directory, making its parents.
    void Write(const std::string& relative, const std::string& text) const
    {
        const std::filesystem::path p = dir_ / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    }
    // Removes a file or directory below the directory, if present.
    void Remove(const std::string& relative) const
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_ / relative, ec);
    }
    const std::filesystem::path& Path() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path old_;
};
