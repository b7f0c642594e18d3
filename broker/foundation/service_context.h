// serviceContext: the libwebsockets context, shared with threads that only
// need to wake the service loop. It is read under its lock, so no thread can
// touch the context after it has been taken away for destruction.
#pragma once

struct lws_context;

// Publishes the context (service thread, after creating it).
void PublishServiceContext(lws_context* context);

// Withdraws the context (service thread, before destroying it); afterwards
// WakeServiceLoop does nothing.
lws_context* WithdrawServiceContext();

// Wakes the service loop out of lws_service (lws_cancel_service); harmless
// from any thread at any time.
void WakeServiceLoop();
