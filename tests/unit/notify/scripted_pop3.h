// A POP3 server on port 110 of the peer namespace with the greeting and the
// answers a test chooses: for the faults dovecot cannot produce.
#pragma once
#include "scripted_server.h"

#include <string>
#include <vector>

namespace pop3test {

// One rule of the scripted POP3 server: a command's beginning and the
// answer; "silent" answers nothing from then on.
using Rule = th::ScriptRule;

// A POP3 server on port 110 of the peer with the greeting and answers the
// test chooses; "+OK\r\n" for commands without a rule.
class ScriptedPop3 : public th::ScriptedLineServer {
public:
    bool start(const th::PeerNet& net, const std::string& greeting, std::vector<Rule> rules)
    {
        return ScriptedLineServer::start(net, 110, greeting, [rules](const std::string& line) {
            const Rule* r = th::findRule(rules, line);
            return Answer{line, r ? r->reply : "+OK\r\n"};
        });
    }
};

}  // namespace pop3test
