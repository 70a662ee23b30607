// Captures what the code under test writes to standard output.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

inline std::string CaptureStdout(const std::function<void()>& body)
{
    testing::internal::CaptureStdout();
    try {
        body();
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}
