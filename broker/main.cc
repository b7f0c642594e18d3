// DvZelBroker: the local TLS WebSocket broker. Takes no arguments; its
// settings come from the registry of the prefix ($DVZEL_PREFIX).
#include "broker/startup.h"

int main() { return RunBroker(); }
