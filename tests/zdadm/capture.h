// What a piece of the tool prints on standard output.
#ifndef TESTS_ZDADM_CAPTURE_H
#define TESTS_ZDADM_CAPTURE_H

#include <gtest/gtest.h>

#include <string>

namespace zdtest {

template <typename F>
std::string Printed(F f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

}  // namespace zdtest

#endif
