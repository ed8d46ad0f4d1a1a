// tools/stress/main.cpp - the stress program by hand:
//   isamstress [--processes N] [--operations M] [--seed S] [--timeout SECONDS]
//              [--node-sectors K] DIR
// Makes fresh DUMMYLOK and USERS sets in DIR (index nodes of K x 128 bytes,
// 1 to 4; 4 by default, the door's), runs N worker processes of M
// operations each on them, checks the result and prints the figures.
// Exit 0 when everything held, 1 when not, 2 for wrong arguments.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "tools/stress/stress.h"

int main(int argc, char** argv) {
    stress::options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--processes" && has_value)
            opt.processes = std::atoi(argv[++i]);
        else if (a == "--operations" && has_value)
            opt.operations = std::atoi(argv[++i]);
        else if (a == "--seed" && has_value)
            opt.seed = uint32_t(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--timeout" && has_value)
            opt.timeout_seconds = std::atoi(argv[++i]);
        else if (a == "--node-sectors" && has_value)
            opt.node_sectors = std::atoi(argv[++i]);
        else if (a[0] != '-' && opt.dir.empty())
            opt.dir = a;
        else
            opt.dir.clear(), i = argc;
    }
    if (opt.dir.empty() || opt.processes < 1 || opt.operations < 1 || opt.node_sectors < 1 ||
        opt.node_sectors > 4) {
        std::fputs("usage: isamstress [--processes N] [--operations M] [--seed S] [--timeout S]\n"
                   "                  [--node-sectors 1-4] DIR\n",
                   stderr);
        return 2;
    }
    platform::use_linux();
    const stress::result r = stress::run(opt);
    std::fputs(r.text().c_str(), stdout);
    return r.passed() ? 0 : 1;
}
