// Stand-in of the maker's SDK library ParallumeDirectX.dll, for tests only;
// never installed. Its D3D11 and D3D12 weavers are the runtime stand-in's
// column interleave (even output columns from the left view, odd ones from
// the right), behind the legacy class interface; it refuses to be made while the
// stand-in service has not identified the panel, and predicts the eyes at
// fixed positions 63 mm apart. Like the maker's weaver it keeps the window
// it is bound to on the lens phase while the window is moved: here a moved
// window's x goes left to the even column, the interleave's period.

#include "kelvra_pq_v1.h"
#include "pq_standin_block.h"
#include "pq_standin_weaver_d3d11.h"
#include "pq_standin_weaver_d3d12.h"

#include <windows.h>
#include <d3d11.h>

#include <new>

namespace {

// Name of the window property that holds the procedure phase_proc replaced; its presence also
// marks a window as already hooked.
const wchar_t k_prev_proc[] = L"hvn_pq_standin_prev_proc";

// Replacement window procedure. On a move it clears the low bit of the new x, so x = 101 becomes
// 100 and x = -3 (low bit set in two's complement) becomes -4, the even column to the left. Every
// message, changed or not, then goes on to the stored procedure, or to DefWindowProcW when none is
// stored.
LRESULT CALLBACK
phase_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
	auto prev = reinterpret_cast<WNDPROC>(GetPropW(hwnd, k_prev_proc));
	if (msg == WM_WINDOWPOSCHANGING) {
		auto *pos = reinterpret_cast<WINDOWPOS *>(lp);
		// A size-only change carries SWP_NOMOVE and an x that is not applied, so it is left alone.
		if ((pos->flags & SWP_NOMOVE) == 0) {
			pos->x -= (int)((unsigned)pos->x & 1u);
		}
	}
	return prev != nullptr ? CallWindowProcW(prev, hwnd, msg, wp, lp) : DefWindowProcW(hwnd, msg, wp, lp);
}

// Hooks the window's moves (windows of this process only).
void
bind(HWND hwnd)
{
	// A second hook would store phase_proc as its own predecessor and recurse without end, so a
	// window that already has the property is skipped.
	if (hwnd == nullptr || GetPropW(hwnd, k_prev_proc) != nullptr) {
		return;
	}
	DWORD pid = 0;
	GetWindowThreadProcessId(hwnd, &pid);
	// Windows refuses to replace the procedure of another process's window.
	if (pid != GetCurrentProcessId()) {
		return;
	}
	// SetWindowLongPtrW returns the previous procedure; it is kept in the property so phase_proc
	// can chain to it and unbind can put it back.
	LONG_PTR prev = SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(phase_proc));
	SetPropW(hwnd, k_prev_proc, reinterpret_cast<HANDLE>(prev));
}

void
unbind(HWND hwnd)
{
	// A destroyed window has no procedure to restore.
	if (hwnd == nullptr || !IsWindow(hwnd)) {
		return;
	}
	HANDLE prev = GetPropW(hwnd, k_prev_proc);
	if (prev != nullptr) {
		SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(prev));
		// Dropping the property lets a later bind hook the window again.
		RemovePropW(hwnd, k_prev_proc);
	}
}

// D3D11 weaver of the legacy interface. It forwards input and window to the native weaver and
// keeps the bound window on even x positions from construction until destroy or a change of
// window.
class standin_dx11_weaver : public PQ::IDX11Weaver
{
public:
	standin_dx11_weaver(pq_standin_d3d11_weaver *w, void *window) : w_(w), window_(static_cast<HWND>(window))
	{
		bind(window_);
	}
	void
	setInputViewTexture(ID3D11ShaderResourceView *view, uint32_t width, uint32_t height, uint32_t) override
	{
		// The fourth argument, a format, is not passed on; width and height are the size of one
		// view.
		pq_standin_d3d11_weaver_set_input(w_, view, width, height);
	}
	void
	setLatency(uint64_t latency_us) override
	{
		latency_us_ = latency_us;
	}
	void
	setWindowHandle(void *window) override
	{
		// The old window gets its procedure back before the new one is hooked, so only the current
		// window stays bound.
		unbind(window_);
		window_ = static_cast<HWND>(window);
		bind(window_);
		pq_standin_d3d11_weaver_set_window(w_, window);
	}
	void
	setColorConversion(bool, bool) override
	{
	}
	void
	setOption(int32_t) override
	{
	}
	void
	weave() override
	{
		// The native weave fails without an input or with a viewport under 1 pixel wide or high;
		// that failure becomes an exception.
		if (!pq_standin_d3d11_weaver_weave(w_)) {
			throw std::runtime_error("weave without an input or a viewport (stand-in)");
		}
	}
	bool
	getPredictedEyePositions(float left_mm[3], float right_mm[3]) override
	{
		// Fixed eyes: x = ±31.5 mm puts them 63 mm apart, both at y 0 and z 650 mm.
		const float l[3] = {-31.5f, 0.0f, 650.0f};
		const float r[3] = {31.5f, 0.0f, 650.0f};
		for (int i = 0; i < 3; i++) {
			left_mm[i] = l[i];
			right_mm[i] = r[i];
		}
		return true;
	}
	void
	destroy() override
	{
		// Unhooking comes first; the object then deletes itself, so nothing may touch it after
		// destroy.
		unbind(window_);
		pq_standin_d3d11_weaver_destroy(w_);
		delete this;
	}

private:
	pq_standin_d3d11_weaver *w_;
	HWND window_;
	uint64_t latency_us_ = 0;
};

// Same fixed eye positions as the D3D11 weaver returns.
void
fixed_eyes(float left_mm[3], float right_mm[3])
{
	const float l[3] = {-31.5f, 0.0f, 650.0f};
	const float r[3] = {31.5f, 0.0f, 650.0f};
	for (int i = 0; i < 3; i++) {
		left_mm[i] = l[i];
		right_mm[i] = r[i];
	}
}

class standin_dx12_weaver : public PQ::IDX12Weaver
{
public:
	// Takes over the native weaver, which destroy releases; unlike the D3D11 wrapper it hooks no
	// window.
	explicit standin_dx12_weaver(pq_standin_d3d12_weaver *w) : w_(w) {}
	void
	setInputViewTexture(ID3D12Resource *resource, uint32_t width, uint32_t height, uint32_t format) override
	{
		pq_standin_d3d12_weaver_set_input(w_, resource, width, height, format);
	}
	void
	setOutputFormat(uint32_t format) override
	{
		// Building a pipeline can fail for a format; that failure becomes an exception.
		if (!pq_standin_d3d12_weaver_set_output_format(w_, format)) {
			throw std::runtime_error("no pipeline for this output format (stand-in)");
		}
	}
	void
	setCommandList(ID3D12GraphicsCommandList *list) override
	{
		pq_standin_d3d12_weaver_set_command_list(w_, list);
	}
	void
	setViewport(const float viewport[6]) override
	{
		pq_standin_d3d12_weaver_set_viewport(w_, viewport);
	}
	void
	setScissorRect(int32_t left, int32_t top, int32_t right, int32_t bottom) override
	{
		pq_standin_d3d12_weaver_set_scissor(w_, left, top, right, bottom);
	}
	void
	setLatency(uint64_t) override
	{
	}
	void
	setOption(int32_t) override
	{
	}
	void
	weave() override
	{
		if (!pq_standin_d3d12_weaver_weave(w_)) {
			throw std::runtime_error("weave without an input, a pipeline, a list or a viewport (stand-in)");
		}
	}
	bool
	getPredictedEyePositions(float left_mm[3], float right_mm[3]) override
	{
		fixed_eyes(left_mm, right_mm);
		return true;
	}
	void
	destroy() override
	{
		pq_standin_d3d12_weaver_destroy(w_);
		delete this;
	}

private:
	pq_standin_d3d12_weaver *w_;
};

} // namespace

// Checks run in order: code 1 for a null out or device, code 2 while the block counts no
// identified panel, code 3 when the native weaver cannot be made, code 4 when the wrapper cannot
// be allocated, kWeaverErrorNone otherwise.
PQ::WeaverErrorCode
PQ::CreateDX12Weaver(PQ::PQContext &, ID3D12Device *device, void *, PQ::IDX12Weaver **out)
{
	if (out == nullptr || device == nullptr) {
		return static_cast<PQ::WeaverErrorCode>(1);
	}
	*out = nullptr;
	// The block is read afresh on each call, so a test can make creation fail by leaving the panel
	// count at zero, before any GPU object is made.
	pq_standin_block b;
	pq_standin_block_read(&b);
	if (b.identified_panels == 0) {
		return static_cast<PQ::WeaverErrorCode>(2);
	}
	pq_standin_d3d12_weaver *w = pq_standin_d3d12_weaver_create(device);
	if (w == nullptr) {
		return static_cast<PQ::WeaverErrorCode>(3);
	}
	*out = new (std::nothrow) standin_dx12_weaver(w);
	// The nothrow new gives null instead of throwing; the native weaver is then destroyed here, as
	// nothing else owns it.
	if (*out == nullptr) {
		pq_standin_d3d12_weaver_destroy(w);
		return static_cast<PQ::WeaverErrorCode>(4);
	}
	return PQ::kWeaverErrorNone;
}

PQ::WeaverErrorCode
PQ::CreateDX11Weaver(PQ::PQContext &, ID3D11DeviceContext *device_context, void *window, PQ::IDX11Weaver **out)
{
	if (out == nullptr || device_context == nullptr) {
		return static_cast<PQ::WeaverErrorCode>(1);
	}
	*out = nullptr;
	pq_standin_block b;
	pq_standin_block_read(&b);
	if (b.identified_panels == 0) {
		return static_cast<PQ::WeaverErrorCode>(2);
	}
	// The window goes both to the native weaver and to the wrapper, which hooks it.
	pq_standin_d3d11_weaver *w = pq_standin_d3d11_weaver_create(device_context, window);
	if (w == nullptr) {
		return static_cast<PQ::WeaverErrorCode>(3);
	}
	*out = new (std::nothrow) standin_dx11_weaver(w, window);
	if (*out == nullptr) {
		pq_standin_d3d11_weaver_destroy(w);
		return static_cast<PQ::WeaverErrorCode>(4);
	}
	return PQ::kWeaverErrorNone;
}
