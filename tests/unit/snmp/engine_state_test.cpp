// The engine's state read back from the library's persistent files: only
// the boot counter and the engine id it counts for, checked, and the
// backups before the main file as the library reads them.
#include "engine_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

struct LinesCase {
    const char* what;
    std::string text;
    Lines want;
};

// The file as the library writes it, around the two lines.
const char kHeader[] = "#\n# net-snmp (or ucd-snmp) persistent data file.\n#\n"
                       "# DO NOT STORE CONFIGURATION ENTRIES HERE.\n";

TEST(EngineBootsKeptLines, OnlyTheEngineLinesCheckedAndPlain)
{
    const LinesCase cases[] = {
        {"as written",
         std::string(kHeader) +
             "engineBoots 7\noldEngineID 0x80001f8804565952313233343935\n"
             "ifXTable .1 14:0 18:0x $\nusmUser 1 3 0x80 0x41 0x41 NULL .1 .1 \"\"\n",
         {"engineBoots 7", "oldEngineID 0x80001f8804565952313233343935"}},
        {"blanks, tabs and CR",
         "  engineBoots\t12 \r\noldEngineID   0XABCDEF01\r\n",
         {"engineBoots 12", "oldEngineID 0XABCDEF01"}},
        {"counter at its top stays below it for the library's +1",
         "engineBoots 2147483647\nengineBoots 2147483646\nengineBoots 99999999999999999999\n",
         {"engineBoots 2147483646", "engineBoots 2147483646", "engineBoots 2147483646"}},
        {"not a number", "engineBoots -3\nengineBoots 3x\nengineBoots\nengineBoots 1 2\n", {}},
        {"not an engine id",
         "oldEngineID 80001f88\noldEngineID 0x123\noldEngineID 0xzz\noldEngineID 0x\n"
         "oldEngineID 0x" +
             std::string(66, 'a') + "\n",
         {}},
        {"longest engine id",
         "oldEngineID 0x" + std::string(64, 'a') + "\n",
         {"oldEngineID 0x" + std::string(64, 'a')}},
        {"other tokens and comments",
         "# engineBoots 9\nengineID VYR123495\nengineboots 4\nmibs :\n",
         {}},
        {"a NUL inside a line", std::string("engineBoots 5\0 6\n", 17), {}},
        {"empty", "", {}},
    };
    for (const LinesCase& c : cases)
        EXPECT_EQ(engineStateLines(c.text), c.want) << c.what;
}

class EngineBootsKeptDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/enginestateXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    void write(const std::string& name, const std::string& text)
    {
        std::ofstream(dir + "/" + name) << text;
    }
    std::string dir;
};

TEST_F(EngineBootsKeptDir, BackupsFirstThenTheFile)
{
    EXPECT_TRUE(engineStateOfDir(dir).empty());
    write("snmpd.conf", "engineBoots 4\noldEngineID 0x0102030405\n");
    EXPECT_EQ(engineStateOfDir(dir), (Lines{"engineBoots 4", "oldEngineID 0x0102030405"}));
    // An end during the library's write leaves its backups; the main file,
    // read last, has the last word where it holds the lines.
    write("snmpd.0.conf", "engineBoots 2\n");
    write("snmpd.1.conf", "engineBoots 3\n");
    write("snmpd.3.conf", "engineBoots 99\n");  // after a gap: not read
    EXPECT_EQ(
        engineStateOfDir(dir),
        (Lines{"engineBoots 2", "engineBoots 3", "engineBoots 4", "oldEngineID 0x0102030405"}));
    // A main file cut short: the backups' count stands.
    write("snmpd.conf", "#\n# net-snmp");
    EXPECT_EQ(engineStateOfDir(dir), (Lines{"engineBoots 2", "engineBoots 3"}));
}

}  // namespace
