// Stand-in of the maker's SDK library ParallumeDisplays.dll, for tests only;
// never installed. Its one display reports what the stand-in service wrote
// into its block: valid once the panel is identified, its rectangle, size,
// recommended view size and nominal viewer position. Its switchable lens
// only remembers whether it is in 3D.

#include "kelvra_pq_v1.h"
#include "pq_standin_block.h"

#include <windows.h>

#include <cstring>

namespace {

pq_standin_block
read_block()
{
	pq_standin_block b;
	pq_standin_block_read(&b);
	return b;
}

class standin_display : public PQ::IDisplay
{
public:
	bool
	isValid() const override
	{
		return read_block().identified_panels != 0;
	}
	void
	getScreenRect(int64_t *left, int64_t *top, int64_t *right, int64_t *bottom) const override
	{
		const pq_standin_block b = read_block();
		*left = b.rect[0];
		*top = b.rect[1];
		*right = b.rect[2];
		*bottom = b.rect[3];
	}
	float
	getPhysicalWidth() const override
	{
		return read_block().size_cm[0];
	}
	float
	getPhysicalHeight() const override
	{
		return read_block().size_cm[1];
	}
	uint32_t
	getRecommendedViewsTextureWidth() const override
	{
		return read_block().view[0];
	}
	uint32_t
	getRecommendedViewsTextureHeight() const override
	{
		return read_block().view[1];
	}
	void
	getDefaultViewingPosition(float *x_mm, float *y_mm, float *z_mm) const override
	{
		const pq_standin_block b = read_block();
		if (b.viewing_position_throws != 0) {
			throw std::runtime_error("viewing position unavailable (stand-in)");
		}
		*x_mm = b.viewing_mm[0];
		*y_mm = b.viewing_mm[1];
		*z_mm = b.viewing_mm[2];
	}
};

class standin_manager : public PQ::IDisplayManager
{
public:
	PQ::IDisplay *
	getPrimaryActiveDisplay() override
	{
		return &display;
	}
	standin_display display;
};

standin_manager g_manager;

class standin_lens_hint : public PQ::SwitchableLensHint
{
public:
	void
	enable() override
	{
		state = 1;
	}
	void
	disable() override
	{
		state = 0;
	}
	int32_t
	getState(uint64_t, uint64_t) override
	{
		return state;
	}
	volatile int32_t state = 0;
};

standin_lens_hint g_lens_hint;

} // namespace

PQ::SwitchableLensHint *
PQ::SwitchableLensHint::create(PQ::PQContext &)
{
	return &g_lens_hint;
}

PQ::IDisplayManager *
PQ::GetDisplayManagerInstance(PQ::PQContext &context)
{
	return &g_manager;
}
