// The simulated board for tests that read the tick clock: it must be open
// before the first tick reading of the process, so it is opened from a
// throw-away root in a global test environment. The root is removed at the
// end; the process's appliance root is left as it was.
#pragma once
#include <gtest/gtest.h>

#include <string>

class SimTicksEnvironment : public ::testing::Environment {
public:
    // `prefix`: the start of the temporary root's name under /tmp.
    explicit SimTicksEnvironment(const char* prefix) : prefix_(prefix) {}
    void SetUp() override;
    void TearDown() override;

private:
    std::string prefix_;
    std::string root_;
};
