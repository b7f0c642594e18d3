// The answer to a plain HTTPS request for the broker's root: a whole HTML
// page, of any length the service buffer holds (the library's status
// answer cuts a body at 510 bytes). Service thread, inside the HTTP
// callback.
#pragma once

#include <string>

struct lws;

// Sends `body` as the <body> of a page with status 200 and completes the
// transaction. 0 when sent, -1 when the connection must be closed.
int AnswerRootPage(lws* wsi, const std::string& body);
