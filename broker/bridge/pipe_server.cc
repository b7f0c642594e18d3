#include "broker/bridge/pipe_server.h"

bool DvPipeServer::Start() { return false; }

void DvPipeServer::Stop() {}

DvPipeServer& ThePipeServer() {
    static DvPipeServer* server = new DvPipeServer();
    return *server;
}
