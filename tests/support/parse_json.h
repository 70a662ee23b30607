// JSON written inline in a test, parsed; a typo in it fails the test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <json/json.h>

inline Json::Value ParseJson(const std::string& text)
{
    Json::Value v;
    Json::Reader reader;
    if (!reader.parse(text, v)) {
        ADD_FAILURE() << "bad JSON in test: " << text;
    }
    return v;
}
