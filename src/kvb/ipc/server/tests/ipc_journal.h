// The journaling fake of the service's command handlers for the protocol
// tests. The generated handlers (ipc_journal_generated.c) pack what they were
// given into a request record and call ipc_journal_handle, implemented by
// the test's journal (ipc_journal_fake.cpp); the generated raw call drives a
// typed client call from message bytes.
#pragma once

#include "ipc_server.h"

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct ipc_connection;

// A plain command reached its handler with args (its request as the handler
// saw it) and handles; the journal fills reply (result included) and may
// hand out up to max_handles handles. Returns the reply's result.
kvb_result
ipc_journal_handle(struct ipc_client_state *ics,
                   const void *args,
                   size_t args_size,
                   const HANDLE *handles,
                   uint32_t handle_count,
                   void *reply,
                   size_t reply_size,
                   HANDLE *out_handles,
                   uint32_t max_handles,
                   uint32_t *out_handle_count);

// A split command reached its handler; the journal exchanges its messages.
kvb_result
ipc_journal_split(struct ipc_client_state *ics, const void *args, size_t args_size);

// Calls the typed client call of the request's command with the request's
// fields and writes its outputs into reply_out as a reply record (result
// first). Split commands give KVB_ERROR_NOT_IMPLEMENTED.
kvb_result
ipc_journal_call(struct ipc_connection *ipc_c,
                 const void *request,
                 void *reply_out,
                 const HANDLE *handles,
                 uint32_t handle_count,
                 HANDLE *out_handles,
                 uint32_t handle_capacity);

// A request or reply as the typed calls carry it: padding zero, texts
// terminated, the handle count zero (it travels as the handle array).
void
ipc_journal_normalise_request(void *message);

void
ipc_journal_normalise_reply(uint32_t id, void *message);

KVB_EXTERN_C_END
