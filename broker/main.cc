// DvZelBroker: the local TLS WebSocket broker. Its settings come from the
// registry of the prefix ($DVZEL_PREFIX). Without arguments it serves;
// `--forget-trust` takes its authority out of the user's trust stores and
// deletes its credentials (before the package is removed).
#include <cstdio>
#include <cstring>

#include "broker/startup.h"
#include "broker/trust/forget_trust.h"

int main(int argc, char** argv) {
    if (argc == 1) return RunBroker();
    if (argc == 2 && std::strcmp(argv[1], "--forget-trust") == 0) return ForgetTrust();
    std::fputs("usage: dvzel-broker [--forget-trust]\n", stderr);
    return 2;
}
