// What a page sends. Text arrives in pieces and is gathered into messages;
// each message, and each piece of upload data, is handled at once while the
// page's unsent replies are within their budget (BacklogLimits), and
// otherwise waits in the record's backlog, in order, until they drain. A page
// whose backlog passes its bounds is closed. Service thread only.
#pragma once

#include <cstddef>

struct lws;
struct SessionRecord;

// LWS_CALLBACK_RECEIVE: `data` is the next piece of the current frame.
void ReceiveFromPage(lws* wsi, SessionRecord& record, const char* data, std::size_t length);

// After a reply was written: handles what waits, as far as the budget allows.
void HandleWaitingInput(lws* wsi, SessionRecord& record);
