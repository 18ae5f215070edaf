// A test namespace (NetnsTest) with an interface object on its eth0, the
// simulated VLAN side, no duplicate address detection on either end, and
// an appliance root with one model's identity when a test asks for it.
#pragma once
#include "iface.h"
#include "netns_fixture.h"
#include "phy_access.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

class NetSetupTest : public NetnsTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The identity of tests/fixtures/product/<model> under a fresh root.
    void useProduct(const std::string& model);
    // A file under the root (directories made).
    void rootFile(const std::string& path, const std::string& text);
    // First line of a file of this namespace ("" when unreadable).
    static std::string firstLine(const std::string& path);
    // What fn printed on standard output.
    static std::string captureStdout(const std::function<void()>& fn);

    IFace ifc;
    std::string root_;
};

// PHY registers of the test's own: reads of missing registers fail;
// writes are kept (and read back) unless failWrites.
class RegisterMap : public PhyAccess {
public:
    bool read(IFace&, int phy, int reg, uint16_t& value) override
    {
        auto it = regs.find({phy, reg});
        if (it == regs.end())
            return false;
        value = it->second;
        return true;
    }
    bool write(IFace&, int phy, int reg, uint16_t value) override
    {
        if (failWrites)
            return false;
        writes.push_back({reg, value});
        regs[{phy, reg}] = value;
        return true;
    }
    std::map<std::pair<int, int>, uint16_t> regs;
    std::vector<std::pair<int, uint16_t>> writes;
    bool failWrites = false;
};
