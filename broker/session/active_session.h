// activeSession: the connection that receives the runtime's requests, under
// sessionLock. sessionLock is held only for one read or write of
// activeSession and never together with another lock.
#pragma once

struct lws;
struct lws_context;
struct lws_protocols;

void SetActiveSession(lws* wsi);

// Clears activeSession when it is `wsi`.
void ClearActiveSessionIf(lws* wsi);

// Asks for the writeable turn of the active session, or of every connection
// of `protocol` when none is active.
void RequestRuntimeTurn(lws_context* context, const lws_protocols* protocol);
