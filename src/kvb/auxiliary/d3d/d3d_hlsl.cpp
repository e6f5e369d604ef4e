// HLSL compiled at run time through a D3DCompile resolved once.

#include "d3d_hlsl.h"

#include "u_logging.h"

#include <d3dcompiler.h>

#include <atomic>
#include <cstring>

namespace {

using compile_fn = decltype(&D3DCompile);

// 0 not looked up, 1 being looked up, 2 done (g_compile null: not found).
std::atomic<int> g_state{0};
compile_fn g_compile = nullptr;

compile_fn
compiler()
{
	int state = g_state.load(std::memory_order_acquire);
	if (state == 2) {
		return g_compile;
	}
	int expected = 0;
	if (!g_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
		// Another thread is loading it: a short wait, bounded all the same.
		for (int i = 0; i < 5000 && g_state.load(std::memory_order_acquire) != 2; i++) {
			Sleep(1);
		}
		return g_state.load(std::memory_order_acquire) == 2 ? g_compile : nullptr;
	}
	compile_fn found = nullptr;
	// Kept loaded for the life of the process: compiled code may be used
	// long after any one caller.
	HMODULE module = LoadLibraryW(L"d3dcompiler_47.dll");
	if (module == nullptr) {
		U_LOG_E("d3dcompiler_47.dll could not be loaded (error %lu)", (unsigned long)GetLastError());
	} else {
		found = reinterpret_cast<compile_fn>(reinterpret_cast<void *>(GetProcAddress(module, "D3DCompile")));
		if (found == nullptr) {
			U_LOG_E("d3dcompiler_47.dll has no D3DCompile (error %lu)", (unsigned long)GetLastError());
		}
	}
	g_compile = found;
	g_state.store(2, std::memory_order_release);
	return found;
}

// The length of the message in blob: up to its terminating zero when it has
// one inside the buffer, never past the buffer.
size_t
message_length(const char *p, size_t n)
{
	if (p == nullptr) {
		return 0;
	}
	const void *zero = std::memchr(p, '\0', n);
	return zero != nullptr ? static_cast<size_t>(static_cast<const char *>(zero) - p) : n;
}

} // namespace

extern "C" HRESULT
d3d_hlsl_compile(const struct d3d_hlsl_source *src, const char *log_prefix, enum d3d_hlsl_log when, ID3DBlob **out_code)
{
	if (out_code != nullptr) {
		*out_code = nullptr;
	}
	if (src == nullptr || src->text == nullptr || src->entry == nullptr || src->target == nullptr ||
	    out_code == nullptr) {
		U_LOG_E("d3d_hlsl_compile: no source, entry, target or output");
		return E_INVALIDARG;
	}
	compile_fn compile = compiler();
	if (compile == nullptr) {
		U_LOG_E("d3d_hlsl_compile: %s (%s): no HLSL compiler", src->entry, src->target);
		return E_NOINTERFACE;
	}

	const size_t size = src->size != 0 ? src->size : std::strlen(src->text);
	ID3DBlob *errors = nullptr;
	HRESULT hr =
	    compile(src->text, size, src->name, src->macros, nullptr, src->entry, src->target, 0, 0, out_code, &errors);
	if (errors != nullptr) {
		if (FAILED(hr) || when == D3D_HLSL_LOG_ALWAYS) {
			const char *text = static_cast<const char *>(errors->GetBufferPointer());
			const size_t n = message_length(text, errors->GetBufferSize());
			if (n > 0) {
				U_LOG_E("%s%.*s", log_prefix != nullptr ? log_prefix : "", (int)n, text);
			}
		}
		errors->Release();
	}
	if (FAILED(hr)) {
		if (*out_code != nullptr) {
			(*out_code)->Release();
			*out_code = nullptr;
		}
		return hr;
	}
	if (*out_code == nullptr) {
		U_LOG_E("d3d_hlsl_compile: %s (%s): the compiler gave no code", src->entry, src->target);
		return E_FAIL;
	}
	return hr;
}
