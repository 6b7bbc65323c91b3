// Captures what the C library writes to file descriptor 1 during a call.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

template <typename F>
std::string captured_stdout(F &&f)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

inline std::string pointer_text(const void *p)
{
    char text[32];
    snprintf(text, sizeof text, "%p", p);
    return text;
}
