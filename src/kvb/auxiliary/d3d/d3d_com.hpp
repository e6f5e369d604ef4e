// COM references, C++ side: one owning holder, and the release of a raw
// pointer kept in a record that C code also sees.
//
// Any type with Release() fits (D3D, DXGI, DirectComposition, blobs).
#pragma once

#ifndef __cplusplus
#error "C++ only"
#endif

#include <utility>

namespace hvn::d3d {

// An owning COM reference: released when it goes.
template <typename T> class com_ref
{
public:
	com_ref() = default;
	explicit com_ref(T *p) noexcept : p_(p) {}
	com_ref(const com_ref &) = delete;
	com_ref &operator=(const com_ref &) = delete;
	com_ref(com_ref &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
	com_ref &
	operator=(com_ref &&o) noexcept
	{
		if (this != &o) {
			reset();
			p_ = std::exchange(o.p_, nullptr);
		}
		return *this;
	}
	~com_ref() { reset(); }

	T *get() const noexcept { return p_; }
	T *operator->() const noexcept { return p_; }
	explicit operator bool() const noexcept { return p_ != nullptr; }
	// Releases the held reference and hands out the slot for an out argument.
	T **
	put() noexcept
	{
		reset();
		return &p_;
	}
	// Gives the reference up to the caller, who then owns it.
	T *release() noexcept { return std::exchange(p_, nullptr); }
	void
	reset() noexcept
	{
		if (p_ != nullptr) {
			p_->Release();
			p_ = nullptr;
		}
	}

private:
	T *p_ = nullptr;
};

// Releases the reference a raw slot holds, if any, and empties the slot, so
// a second call (a teardown after a failed creation) does nothing.
template <typename T>
inline void
com_release(T *&p) noexcept
{
	if (p != nullptr) {
		p->Release();
		p = nullptr;
	}
}

} // namespace hvn::d3d
