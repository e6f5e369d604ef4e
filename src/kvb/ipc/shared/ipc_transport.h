// How a frame's image travels from the application's process into the
// service: either as a GPU texture both processes open (NT-shared textures
// with keyed mutexes, optionally with shared fences), or through host memory
// (a file mapping with a ring of slots, ipc_transport_ring.h) where no GPU
// object crosses processes (Wine). One place decides, by trying the real
// operation; both ends agree through the transport word of the client's
// shared memory.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// What one end can use, as bits.
#define IPC_TRANSPORT_CAP_HOST_MEMORY 0x1u    // a file mapping and a CPU copy: always possible
#define IPC_TRANSPORT_CAP_SHARED_TEXTURE 0x2u // NT-shared textures with keyed mutexes
#define IPC_TRANSPORT_CAP_SHARED_FENCE 0x4u   // NT-shared fences (only with shared textures)
#define IPC_TRANSPORT_CAP_MASK 0x7u

// The way a session's frames travel.
enum ipc_transport_kind
{
	IPC_TRANSPORT_NONE = 0,
	IPC_TRANSPORT_HOST_MEMORY = 1,  // the ring of host-memory slots
	IPC_TRANSPORT_SHARED_KEYED = 2, // shared textures synchronised by keyed mutexes
	IPC_TRANSPORT_SHARED_FENCED = 3 // shared textures plus workspace-sync and read-done fences
};

const char *
ipc_transport_kind_name(enum ipc_transport_kind kind);

// The best way both ends can use: shared textures with fences, then shared
// textures alone, then host memory; NONE when they share nothing.
enum ipc_transport_kind
ipc_transport_choose(uint32_t offer_caps, uint32_t accept_caps);

/*
 * The transport word (ipc_shared_memory.transport). Three writers, in order:
 * the service its offer at admission, the client what its graphics binding can
 * use before it creates a session, the session handler the session's choice
 * before it replies. Zero means nothing written yet. Each part carries a
 * "written" bit so that an empty capability set is distinguishable from an
 * unwritten one.
 *
 *   bits 0-7   offer capabilities      bit 24 offer written
 *   bits 8-15  accepted capabilities   bit 25 accept written
 *   bits 16-23 chosen kind             bit 26 choice written
 */
uint32_t
ipc_transport_word_with_offer(uint32_t word, uint32_t caps);

uint32_t
ipc_transport_word_with_accept(uint32_t word, uint32_t caps);

uint32_t
ipc_transport_word_with_choice(uint32_t word, enum ipc_transport_kind kind);

// False when that part was not written; the capabilities are masked to the
// known bits, a chosen kind outside the enum reads as not written.
bool
ipc_transport_word_offer(uint32_t word, uint32_t *out_caps);

bool
ipc_transport_word_accept(uint32_t word, uint32_t *out_caps);

bool
ipc_transport_word_choice(uint32_t word, enum ipc_transport_kind *out_kind);

// The session handler's step: the choice from the word's offer and accept
// (NONE when either is missing), written into the word.
uint32_t
ipc_transport_word_decide(uint32_t word, enum ipc_transport_kind *out_kind);

/*
 * The probe. It tries the real operations through a table so that tests can
 * script a D3D11 device: a small shared texture and its CreateSharedHandle
 * first; only when that worked, a shared fence and its CreateSharedHandle
 * (one D3D11 implementation crashes sharing a fence when textures cannot be
 * shared). A keyed mutex that answers QueryInterface proves nothing and is
 * never asked.
 */
struct ipc_transport_probe_ops
{
	void *user;
	// Creates a small texture with NT-handle and keyed-mutex sharing and calls
	// CreateSharedHandle on it; returns that HRESULT (as a 32-bit value).
	int32_t (*share_texture)(void *user);
	// Creates a shared fence and calls CreateSharedHandle on it; may be null
	// (no fence interface at all).
	int32_t (*share_fence)(void *user);
};

// Capabilities the device offers: always HOST_MEMORY, plus SHARED_TEXTURE and
// SHARED_FENCE as the probe proved them.
uint32_t
ipc_transport_probe(const struct ipc_transport_probe_ops *ops);

// What a Vulkan client can accept: shared textures need the win32 external
// memory extension, fences also the win32 external semaphore extension; host
// memory is always possible.
uint32_t
ipc_transport_vk_client_caps(bool external_memory_win32, bool external_semaphore_win32);

/*
 * Security for what the transport shares (mappings, shared textures and
 * fences): the current user, SYSTEM, administrators and AppContainer
 * packages, nobody else. The descriptor is heap memory of the system's
 * allocator: free it with ipc_transport_security_free.
 */
struct ipc_transport_security
{
	void *attributes;          // SECURITY_ATTRIBUTES *
	void *descriptor;          // PSECURITY_DESCRIPTOR, LocalFree'd
	char sddl[256];            // the descriptor as text, for the log and tests
	uint8_t attributes_storage[32];
};

bool
ipc_transport_security_make(struct ipc_transport_security *sec);

void
ipc_transport_security_free(struct ipc_transport_security *sec);

KVB_EXTERN_C_END
