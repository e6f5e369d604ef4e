// The transport choice, the transport word and the security of shared
// objects (ipc_transport.h).
#include "ipc_transport.h"

#include "u_logging.h"

#include <windows.h>
#include <sddl.h>

#include <stdio.h>
#include <string.h>

// Each part's written flag lies above the three data bytes, so an empty capability set still reads
// as written; e.g. with_offer(0, 0x3) gives 0x01000003.
#define WORD_OFFER_WRITTEN (1u << 24)
#define WORD_ACCEPT_WRITTEN (1u << 25)
#define WORD_CHOICE_WRITTEN (1u << 26)

const char *
ipc_transport_kind_name(enum ipc_transport_kind kind)
{
	switch (kind) {
	case IPC_TRANSPORT_NONE: return "none";
	case IPC_TRANSPORT_HOST_MEMORY: return "host memory";
	case IPC_TRANSPORT_SHARED_KEYED: return "shared textures (keyed mutexes)";
	case IPC_TRANSPORT_SHARED_FENCED: return "shared textures and fences";
	}
	// Reached only for a value outside the four enumerators.
	return "unknown";
}

enum ipc_transport_kind
ipc_transport_choose(uint32_t offer_caps, uint32_t accept_caps)
{
	// Only capabilities both ends set count; e.g. offer 0x7 and accept 0x3 share 0x3, which has a
	// texture but no fence, so SHARED_KEYED.
	const uint32_t both = offer_caps & accept_caps & IPC_TRANSPORT_CAP_MASK;
	if ((both & IPC_TRANSPORT_CAP_SHARED_TEXTURE) != 0) {
		return (both & IPC_TRANSPORT_CAP_SHARED_FENCE) != 0 ? IPC_TRANSPORT_SHARED_FENCED
		                                                     : IPC_TRANSPORT_SHARED_KEYED;
	}
	// A fence bit without the texture bit is ignored: offer and accept of 0x5 share 0x5, which has
	// no texture, so the result is HOST_MEMORY.
	if ((both & IPC_TRANSPORT_CAP_HOST_MEMORY) != 0) {
		return IPC_TRANSPORT_HOST_MEMORY;
	}
	return IPC_TRANSPORT_NONE;
}

uint32_t
ipc_transport_word_with_offer(uint32_t word, uint32_t caps)
{
	// Replaces only the offer byte. The accept and choice bytes and every flag already set
	// survive, so the three writers can work in any order.
	return (word & ~0xFFu) | (caps & IPC_TRANSPORT_CAP_MASK) | WORD_OFFER_WRITTEN;
}

uint32_t
ipc_transport_word_with_accept(uint32_t word, uint32_t caps)
{
	return (word & ~0xFF00u) | ((caps & IPC_TRANSPORT_CAP_MASK) << 8) | WORD_ACCEPT_WRITTEN;
}

uint32_t
ipc_transport_word_with_choice(uint32_t word, enum ipc_transport_kind kind)
{
	// The kind is cut to one byte, so it cannot spill into the flag bits above.
	return (word & ~0xFF0000u) | (((uint32_t)kind & 0xFFu) << 16) | WORD_CHOICE_WRITTEN;
}

bool
ipc_transport_word_offer(uint32_t word, uint32_t *out_caps)
{
	*out_caps = word & IPC_TRANSPORT_CAP_MASK;
	return (word & WORD_OFFER_WRITTEN) != 0;
}

bool
ipc_transport_word_accept(uint32_t word, uint32_t *out_caps)
{
	*out_caps = (word >> 8) & IPC_TRANSPORT_CAP_MASK;
	return (word & WORD_ACCEPT_WRITTEN) != 0;
}

bool
ipc_transport_word_choice(uint32_t word, enum ipc_transport_kind *out_kind)
{
	const uint32_t k = (word >> 16) & 0xFFu;
	*out_kind = IPC_TRANSPORT_NONE;
	// A choice byte above SHARED_FENCED, e.g. 4, counts as unwritten. out_kind is already NONE on
	// this path.
	if ((word & WORD_CHOICE_WRITTEN) == 0 || k > (uint32_t)IPC_TRANSPORT_SHARED_FENCED) {
		return false;
	}
	*out_kind = (enum ipc_transport_kind)k;
	return true;
}

uint32_t
ipc_transport_word_decide(uint32_t word, enum ipc_transport_kind *out_kind)
{
	uint32_t offer = 0;
	uint32_t accept = 0;
	enum ipc_transport_kind kind = IPC_TRANSPORT_NONE;
	// When the offer or the accept is missing, NONE is still written with its flag, so the client
	// reads a decided NONE rather than an unwritten word.
	if (ipc_transport_word_offer(word, &offer) && ipc_transport_word_accept(word, &accept)) {
		kind = ipc_transport_choose(offer, accept);
	}
	*out_kind = kind;
	return ipc_transport_word_with_choice(word, kind);
}

uint32_t
ipc_transport_probe(const struct ipc_transport_probe_ops *ops)
{
	// Host memory needs no trial, so it is what every early return gives.
	uint32_t caps = IPC_TRANSPORT_CAP_HOST_MEMORY;
	if (ops == NULL || ops->share_texture == NULL) {
		return caps;
	}
	const int32_t hr_tex = ops->share_texture(ops->user);
	// A negative HRESULT means failure. The fence is only tried once the texture has passed.
	if (hr_tex < 0) {
		U_LOG_I("transport probe: shared texture refused (0x%08lx)", (unsigned long)(uint32_t)hr_tex);
		return caps;
	}
	caps |= IPC_TRANSPORT_CAP_SHARED_TEXTURE;
	// No fence operation means no fence interface, and the proven texture capability is kept.
	if (ops->share_fence == NULL) {
		return caps;
	}
	const int32_t hr_fence = ops->share_fence(ops->user);
	if (hr_fence < 0) {
		U_LOG_I("transport probe: shared fence refused (0x%08lx)", (unsigned long)(uint32_t)hr_fence);
		return caps;
	}
	return caps | IPC_TRANSPORT_CAP_SHARED_FENCE;
}

uint32_t
ipc_transport_vk_client_caps(bool external_memory_win32, bool external_semaphore_win32)
{
	uint32_t caps = IPC_TRANSPORT_CAP_HOST_MEMORY;
	// The semaphore extension alone adds nothing: (false, true) gives 0x1.
	if (external_memory_win32) {
		caps |= IPC_TRANSPORT_CAP_SHARED_TEXTURE;
		if (external_semaphore_win32) {
			caps |= IPC_TRANSPORT_CAP_SHARED_FENCE;
		}
	}
	return caps;
}

// The current user's SID as text; false when the token cannot be read.
static bool
current_user_sid(char *out, size_t size)
{
	HANDLE token = NULL;
	if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
		return false;
	}
	bool ok = false;
	DWORD needed = 0;
	// This first call only learns the size. Its expected failure is ignored.
	GetTokenInformation(token, TokenUser, NULL, 0, &needed);
	// The size must fit the stack buffer that the second call fills.
	if (needed > 0 && needed < 4096) {
		unsigned char buffer[4096];
		if (GetTokenInformation(token, TokenUser, buffer, needed, &needed)) {
			LPSTR text = NULL;
			if (ConvertSidToStringSidA(((TOKEN_USER *)buffer)->User.Sid, &text)) {
				// Text cut short by a small out counts as failure.
				ok = snprintf(out, size, "%s", text) < (int)size;
				LocalFree(text);
			}
		}
	}
	CloseHandle(token);
	return ok;
}

bool
ipc_transport_security_make(struct ipc_transport_security *sec)
{
	// Zeroed first, so a failed make leaves a null descriptor that free passes over.
	memset(sec, 0, sizeof(*sec));
	char sid[192];
	if (!current_user_sid(sid, sizeof(sid))) {
		U_LOG_E("ipc_transport_security_make: the process token's user cannot be read (%lu)", GetLastError());
		return false;
	}
	// Protected DACL: nothing inherited widens it.
	snprintf(sec->sddl, sizeof(sec->sddl), "D:P(A;;GA;;;%s)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;AC)", sid);
	PSECURITY_DESCRIPTOR sd = NULL;
	if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sec->sddl, SDDL_REVISION_1, &sd, NULL)) {
		U_LOG_E("ipc_transport_security_make: ConvertStringSecurityDescriptorToSecurityDescriptor failed: %lu",
		        GetLastError());
		return false;
	}
	_Static_assert(sizeof(SECURITY_ATTRIBUTES) <= sizeof(sec->attributes_storage), "storage too small");
	// The attributes point into sec itself, so a copy of sec made after this still points at the
	// old storage.
	SECURITY_ATTRIBUTES *sa = (SECURITY_ATTRIBUTES *)sec->attributes_storage;
	sa->nLength = sizeof(*sa);
	sa->lpSecurityDescriptor = sd;
	sa->bInheritHandle = FALSE;
	sec->attributes = sa;
	sec->descriptor = sd;
	return true;
}

void
ipc_transport_security_free(struct ipc_transport_security *sec)
{
	// LocalFree matches the allocator that ConvertStringSecurityDescriptorToSecurityDescriptorA
	// used for sd.
	if (sec->descriptor != NULL) {
		LocalFree(sec->descriptor);
	}
	memset(sec, 0, sizeof(*sec));
}
