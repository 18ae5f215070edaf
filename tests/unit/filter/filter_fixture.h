// The parameters of the access filter on the process's table, under a
// fresh appliance root with the monitoring log on (errors only), and
// recording tables in place of the kernel's.
#pragma once
#include "recording_table.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

class FilterSettings {
protected:
    // A fresh root, default filter parameters (protection on, not in
    // test, "protec_dsv", IPv6 on, no rows).
    void setUpSettings();
    void tearDownSettings();

    // Sets key (optionally key + index) or fails the test.
    void set(const char* key, const std::string& value, int index = 0);
    // Enabled rows: ip_filter_<n> / hw_filter_<n> from 1 on. unchecked:
    // past the parameter's own check, as a value no form would accept.
    void ipRows(const std::vector<std::string>& rows, bool unchecked = false);
    void macRows(const std::vector<std::string>& rows);

    // The saved parameter file as key -> value ("" when there is none).
    std::map<std::string, std::string> saved() const;
    bool savedFileExists() const;
    // The lines of the monitoring log that name the access filter.
    std::vector<std::string> filterLogLines() const;

    std::string root;
};

// Whether the calling thread is in another network namespace than the one
// the test process started in (the tables of that one are never touched).
bool threadInOwnNetns();

// The settings with recording tables in place of the kernel's.
class FilterParams : public ::testing::Test, protected FilterSettings {
protected:
    void SetUp() override;
    void TearDown() override;

    // The committed chains as entry lines.
    std::vector<std::string> chain4() const;
    std::vector<std::string> chain6() const;

    RecordingTable t4{false}, t6{true};
};
