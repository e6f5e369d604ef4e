// Stand-in of the maker's SDK library ParallumeDirectX.dll, for tests only;
// never installed. Its D3D11 weaver is the runtime stand-in's column
// interleave (even output columns from the left view, odd ones from the
// right), behind the legacy class interface; it refuses to be made while the
// stand-in service has not identified the panel, and predicts the eyes at
// fixed positions 63 mm apart.

#include "kelvra_pq_v1.h"
#include "pq_standin_block.h"
#include "pq_standin_weaver_d3d11.h"

#include <windows.h>
#include <d3d11.h>

#include <new>

namespace {

class standin_dx11_weaver : public PQ::IDX11Weaver
{
public:
	explicit standin_dx11_weaver(pq_standin_d3d11_weaver *w) : w_(w) {}
	void
	setInputViewTexture(ID3D11ShaderResourceView *view, uint32_t width, uint32_t height, uint32_t) override
	{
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
		if (!pq_standin_d3d11_weaver_weave(w_)) {
			throw std::runtime_error("weave without an input or a viewport (stand-in)");
		}
	}
	bool
	getPredictedEyePositions(float left_mm[3], float right_mm[3]) override
	{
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
		pq_standin_d3d11_weaver_destroy(w_);
		delete this;
	}

private:
	pq_standin_d3d11_weaver *w_;
	uint64_t latency_us_ = 0;
};

} // namespace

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
	pq_standin_d3d11_weaver *w = pq_standin_d3d11_weaver_create(device_context, window);
	if (w == nullptr) {
		return static_cast<PQ::WeaverErrorCode>(3);
	}
	*out = new (std::nothrow) standin_dx11_weaver(w);
	if (*out == nullptr) {
		pq_standin_d3d11_weaver_destroy(w);
		return static_cast<PQ::WeaverErrorCode>(4);
	}
	return PQ::kWeaverErrorNone;
}
