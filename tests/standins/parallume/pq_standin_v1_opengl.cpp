// Stand-in of the maker's SDK library ParallumeOpenGL.dll, for tests only;
// never installed. Its OpenGL weaver is the runtime stand-in's column
// interleave behind the legacy class interface, drawn with the caller's
// current context; it refuses to be made while the stand-in service has not
// identified the panel, and predicts the eyes at fixed positions 63 mm apart.

#include "kelvra_pq_v1.h"
#include "pq_standin_block.h"
#include "pq_standin_weaver_gl.h"

#include <new>
#include <stdexcept>

namespace {

class standin_gl_weaver : public PQ::IGLWeaver
{
public:
	explicit standin_gl_weaver(pq_standin_gl_weaver *w) : w_(w) {}
	void
	setInputViewTexture(uint32_t texture, uint32_t width, uint32_t height, uint32_t) override
	{
		pq_standin_gl_weaver_set_input(w_, texture, width, height);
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
		if (!pq_standin_gl_weaver_weave(w_)) {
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
		pq_standin_gl_weaver_destroy(w_);
		delete this;
	}

private:
	pq_standin_gl_weaver *w_;
};

} // namespace

PQ::WeaverErrorCode
PQ::CreateGLWeaver(PQ::PQContext &, void *, PQ::IGLWeaver **out)
{
	if (out == nullptr) {
		return static_cast<PQ::WeaverErrorCode>(1);
	}
	*out = nullptr;
	pq_standin_block b;
	pq_standin_block_read(&b);
	if (b.identified_panels == 0) {
		return static_cast<PQ::WeaverErrorCode>(2);
	}
	pq_standin_gl_weaver *w = pq_standin_gl_weaver_create();
	if (w == nullptr) {
		return static_cast<PQ::WeaverErrorCode>(3);
	}
	*out = new (std::nothrow) standin_gl_weaver(w);
	if (*out == nullptr) {
		pq_standin_gl_weaver_destroy(w);
		return static_cast<PQ::WeaverErrorCode>(4);
	}
	return PQ::kWeaverErrorNone;
}
