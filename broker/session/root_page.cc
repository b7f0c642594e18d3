/*
 * Builds the whole page first, because the headers carry its length, then writes headers and body
 * from separate buffers. Any failed step returns -1.
 */
#include "broker/session/root_page.h"

#include <libwebsockets.h>

#include <vector>

int AnswerRootPage(lws* wsi, const std::string& body) {
    const std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>DvZelBroker</title></head><body>" +
                             body + "</body></html>";
    std::vector<unsigned char> headers(LWS_PRE + 1024);
    unsigned char* start = headers.data() + LWS_PRE;
    unsigned char* p = start;
    unsigned char* end = headers.data() + headers.size();
    if (lws_add_http_common_headers(wsi, HTTP_STATUS_OK, "text/html; charset=utf-8", page.size(), &p, end) != 0 ||
        lws_finalize_write_http_header(wsi, start, &p, end) != 0) {
        return -1;
    }
    // lws_write may use the LWS_PRE bytes in front of the content for its own framing.
    std::vector<unsigned char> content(LWS_PRE + page.size());
    page.copy(reinterpret_cast<char*>(content.data() + LWS_PRE), page.size());
    if (lws_write(wsi, content.data() + LWS_PRE, page.size(), LWS_WRITE_HTTP_FINAL) != static_cast<int>(page.size())) {
        return -1;
    }
    // Nonzero means the connection cannot be kept for another request, so it becomes -1 although
    // the page was sent.
    return lws_http_transaction_completed(wsi) != 0 ? -1 : 0;
}
