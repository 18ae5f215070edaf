// The parameter MIB through the real clients: what a walk shows on two
// models, single reads, SETs with their errors and the saved file, and the
// places of the rows among the system objects below the same root.
#include "snmp_support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using Options = SnmpAgentRun::Options;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int lines(const std::string& text, const std::string& prefix)
{
    std::stringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        n += line.rfind(prefix, 0) == 0;
    return n;
}

struct WalkCase {
    const char* product;
    int objects;
};

TEST(SnmpParamMibRead, WalkCountsPerModel)
{
    const WalkCase cases[] = {{"295", 901}, {"287", 590}};
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.product);
        SnmpAgentRun r;
        Options o;
        o.product = c.product;
        ASSERT_TRUE(r.start(o)) << r.error();
        const std::string below = "." + vyrRoot() + ".2.";
        std::string walk = r.peer("snmpwalk", r.v2c(), vyrRoot() + ".2");
        EXPECT_EQ(lines(walk, below), c.objects);
        std::string bulk = r.peer("snmpbulkwalk", r.v2c(), vyrRoot() + ".2");
        EXPECT_EQ(lines(bulk, below), c.objects);
        EXPECT_EQ(walk, bulk);
        // language is never served; a port beyond the model's count is
        // absent.
        EXPECT_FALSE(has(walk, below + "1.22.0 ")) << "language";
        EXPECT_EQ(has(walk, below + "50.2.1.5.20.0 "), std::string(c.product) == "295") << "dsv_accctrl_20";
    }
}

struct ReadCase {
    const char* oid;  // below the root
    const char* want;
};

TEST(SnmpParamMibRead, SingleValues)
{
    SnmpAgentRun r;
    ASSERT_TRUE(r.start(Options{})) << r.error();
    const ReadCase cases[] = {
        {".2.43.2.1.1.5.0", "INTEGER: 5"},
        {".2.40.10.1.0", "INTEGER: 64"},
        {".2.40.12.1.0", "INTEGER: 8"},
        {".2.43.1.1.0", "INTEGER: 21"},
        {".2.21.5.0", "STRING: \"CET/CEST (EU)\""},
        {".2.7.20.0", "STRING: \"****\""},       // snmpv1_community is a secret
        {".2.41.12.0", "= \"\""},                // admin_pwd not set
        {".2.1.22.0", "No Such Instance"},       // language
        {".2.41.13.0", "INTEGER: 2"},            // admin_rights "readwrite" by row
    };
    std::string oids;
    for (const ReadCase& c : cases)
        oids += vyrRoot() + c.oid + " ";
    std::string all = r.peer("snmpget", r.v2c(), oids);
    for (const ReadCase& c : cases) {
        size_t at = all.find("." + vyrRoot() + c.oid + " = ");
        ASSERT_NE(at, std::string::npos) << c.oid << ": " << all;
        std::string line = all.substr(at, all.find('\n', at) - at);
        EXPECT_TRUE(has(line + "\n", c.want)) << line;
    }
    EXPECT_EQ(r.ctl("set admin_pwd adminpass1"), "ok");
    std::string out = r.peer("snmpget", r.v2c(), vyrRoot() + ".2.41.12.0");
    EXPECT_TRUE(has(out, "STRING: \"****\"")) << out;
}

struct NextCase {
    const char* from;  // below the root
    const char* next;
};

// The parameter rows and the system objects share the root: GETNEXT goes
// from each to the other in the order of the names, and from a gap or a
// name that is no instance to the next instance.
TEST(SnmpParamMibTree, NextCrossesBetweenRowsAndSystemObjects)
{
    SnmpAgentRun r;
    ASSERT_TRUE(r.start(Options{})) << r.error();
    const NextCase cases[] = {
        {".1.1.0", ".2.1.1.0"},       // sysDescr of the maker to sys_descr
        {".2.1.1.0", ".2.1.2.0"},     // a row to the device name
        {".2.1.17.0", ".2.1.21.0"},   // hardware minor to sys_contact
        {".2.1.21.0", ".2.1.33.0"},   // sys_contact to a zero object
        {".2.1.33.0", ".2.1.35.0"},   // and back to dsv_port
        {".2.1.50.0", ".2.2.1.0"},    // sw_features to the port count
        {".2.2.1.0", ".2.4.1.0"},     // the port count to ip_addr
        {".2.7.31.0", ".2.8.1.0"},    // snmpv3 to the reset object
        {".2.8.1.0", ".2.8.23.0"},    // the reset object to auth_opt
        {".2.3", ".2.4.1.0"},         // from before a subtree of rows
        {".2.4.1", ".2.4.1.0"},       // an object's name to its instance
        {".2.4.1.0.5", ".2.4.2.0"},   // past an instance
        {".2.4.4.0", ".2.4.6.0"},     // from a gap between rows
        {".2.40.9999", ".2.41.1.0"},  // from past the last row of a subtree
    };
    std::string oids;
    for (const NextCase& c : cases)
        oids += vyrRoot() + c.from + " ";
    std::stringstream out(r.peer("snmpgetnext", r.v2c(), oids));
    for (const NextCase& c : cases) {
        std::string line;
        ASSERT_TRUE(std::getline(out, line)) << c.from;
        EXPECT_EQ(line.substr(0, line.find(' ')), "." + vyrRoot() + c.next)
            << c.from << ": " << line;
    }
}

// Between the rows of one subtree there is no object; below a row there is
// no other instance; neither can be written, and a request with such a
// varbind writes nothing.
TEST(SnmpParamMibTree, AnswersBetweenRows)
{
    SnmpAgentRun r;
    ASSERT_TRUE(r.start(Options{})) << r.error();
    const ReadCase reads[] = {
        {".2.4.4.0", "No Such Object"},      // between ip_router and ip_auto
        {".2.4", "No Such Object"},          // above rows
        {".2.40.9999.0", "No Such Object"},  // past the last row of a subtree
        {".2.4.1.1", "No Such Instance"},    // below ip_addr
        {".2.4.1.0.0", "No Such Instance"},  // below its instance
        {".2.1.2.0", "STRING: "},            // a system object among the rows
    };
    std::string oids;
    for (const ReadCase& c : reads)
        oids += vyrRoot() + c.oid + " ";
    std::stringstream out(r.peer("snmpget", r.v2c(), oids));
    for (const ReadCase& c : reads) {
        std::string line;
        ASSERT_TRUE(std::getline(out, line)) << c.oid;
        EXPECT_TRUE(has(line, c.want)) << c.oid << ": " << line;
    }
    std::string set =
        r.peer("snmpset", r.v2c(), vyrRoot() + ".2.1.21.0 s changed " + vyrRoot() + ".2.4.4.0 i 1");
    EXPECT_TRUE(has(set, "notWritable")) << set;
    EXPECT_TRUE(has(set, "Failed object: ." + vyrRoot() + ".2.4.4.0")) << set;
    EXPECT_EQ(r.ctl("get sys_contact"), "ok ");
}

struct WriteCase {
    const char* what;
    std::string varbinds;  // "OID TYPE VALUE ..." with OIDs below the root
    const char* want;      // in the client's output
};

class SnmpParamMibWrite : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(r.start(Options{})) << r.error(); }
    std::string set(const std::string& varbinds)
    {
        std::string args;
        std::stringstream in(varbinds);
        std::string oid, type, value;
        while (in >> oid >> type >> value)
            args += vyrRoot() + oid + " " + type + " " + value + " ";
        return r.peer("snmpset", r.v2c(), args);
    }
    std::string file() { return readText(r.root() + "/etc/params.dat"); }
    SnmpAgentRun r;
};

TEST_F(SnmpParamMibWrite, AcceptedValuesAreSaved)
{
    std::string out = set(".2.4.1.0 a 198.18.0.77");
    EXPECT_TRUE(has(out, "IpAddress: 198.18.0.77")) << out;
    EXPECT_EQ(r.ctl("get ip_setby"), "ok snmp");
    EXPECT_TRUE(has(file(), "ip_addr = 198.18.0.77")) << file();

    out = set(".2.4.23.0 s fe80::1");
    EXPECT_FALSE(has(out, "Error")) << out;
    EXPECT_EQ(r.ctl("get ipv6_addr"), "ok fe80::1");

    out = set(".2.21.5.0 s CST");
    EXPECT_FALSE(has(out, "Error")) << out;
    out = r.peer("snmpget", r.v2c(), vyrRoot() + ".2.21.5.0");
    EXPECT_TRUE(has(out, "STRING: \"CST\"")) << out;

    out = set(".2.1.35.0 i 9300 .2.1.45.0 i 9500");
    EXPECT_FALSE(has(out, "Error")) << out;
    EXPECT_TRUE(has(file(), "dsv_port = 9300")) << file();
    EXPECT_TRUE(has(file(), "dsv_sslport = 9500")) << file();
    // The write method's trace line names the parameter.
    EXPECT_TRUE(has(r.output(), "call wrapper dsv_sslport")) << r.output();
}

// Refused SETs change nothing: not the value, not the file.
TEST_F(SnmpParamMibWrite, RefusedValuesChangeNothing)
{
    const std::string before = file();
    const WriteCase cases[] = {
        {"unparsable address", ".2.4.23.0 s not-an-address", "wrongType"},
        {"list index = row count", ".2.25.8.16.0 i 3", "wrongValue"},
        {"integer out of range", ".2.1.35.0 i 70000", "wrongValue"},
        {"text too long", ".2.1.1.0 s " + std::string(65, 'x'), "wrongLength"},
        {"display text of another form", ".2.50.11.0 s E1", "wrongValue"},
        {"integer as text", ".2.1.35.0 s 9300", "wrongType"},
        {"read-only object", ".2.1.40.0 i 3", "notWritable"},
        {"hidden object", ".2.50.16.0 i 1", "Reason: "},
        {"not served", ".2.1.22.0 i 1", "Reason: "},
        {"no such instance", ".2.1.35.1 i 9300", "Reason: "},
        {"second varbind bad", ".2.1.21.0 s changed .2.1.35.0 i 0", "wrongValue"},
        {"two integers, then a bad one", ".2.1.35.0 i 9301 .2.1.45.0 i 9501 .2.1.1.0 s " + std::string(65, 'y'),
         "wrongLength"},
    };
    for (const WriteCase& c : cases) {
        std::string out = set(c.varbinds);
        EXPECT_TRUE(has(out, c.want)) << c.what << ": " << out;
    }
    EXPECT_EQ(r.ctl("get dsv_port"), "ok 9200");
    EXPECT_EQ(r.ctl("get dsv_sslport"), "ok 9443");
    EXPECT_EQ(r.ctl("get sys_contact"), "ok ");
    EXPECT_EQ(r.ctl("get admin_cipher"), "ok ---");
    EXPECT_EQ(file(), before);
}

TEST_F(SnmpParamMibWrite, TextWithLineFeedIsRefused)
{
    // A line feed would start a new line in the parameter file.
    std::string out = r.peer("snmpset", r.v2c(), vyrRoot() + ".2.1.21.0 x 610a62");
    EXPECT_TRUE(has(out, "wrongValue")) << out;
    EXPECT_EQ(r.ctl("get sys_contact"), "ok ");
}

}  // namespace
