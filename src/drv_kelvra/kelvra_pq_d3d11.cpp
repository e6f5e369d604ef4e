#include "kelvra_pq_d3d11.h"

#include "kelvra_os.h"
#include "kelvra_pq_ready.h"
#include "kelvra_pq_v1.h"

#include "u_logging.h"

#include <windows.h>

#include <atomic>

namespace {

bool
display_ready(const PQ::IDisplay *display, int64_t rect[4])
{
	if (display == nullptr || !display->isValid()) {
		return false;
	}
	display->getScreenRect(&rect[0], &rect[1], &rect[2], &rect[3]);
	return rect[2] != rect[0] && rect[3] != rect[1];
}

double
now_s()
{
	return (double)kelvra_tick_ms() / 1000.0;
}

struct context_holder
{
	const kelvra_pq_v1 *v1;
	PQ::PQContext *context = nullptr;
	~context_holder()
	{
		if (context != nullptr) {
			v1->context_delete(context);
		}
	}
};

std::atomic<bool> g_declined_logged;

} // namespace

extern "C" bool
kelvrapq_query_recommended_view_dimensions(double budget_s,
                                           uint32_t *out_view_width,
                                           uint32_t *out_view_height,
                                           float *out_refresh_hz,
                                           int32_t *out_panel_width,
                                           int32_t *out_panel_height)
{
	if (out_view_width == nullptr || out_view_height == nullptr) {
		return false;
	}
	if (!kelvrapq_ready_panel_identified()) {
		if (!g_declined_logged.exchange(true)) {
			U_LOG_W("PQ query: panel not identified by the PQ platform yet — dimension query declined (will be "
			        "retried once identified)");
		}
		return false;
	}
	const kelvra_pq_v1 *v1 = kelvra_pq_v1_get();
	if (v1 == nullptr) {
		return false;
	}
	const double budget = kelvrapq_ready_clamp_wait(budget_s);
	const double start = now_s();
	context_holder holder{v1};
	try {
		bool result = false;
		for (;;) {
			try {
				holder.context = v1->context_create(PQ::kNetworkModeDefault);
			} catch (const PQ::ServerNotAvailableException &) {
				U_LOG_D("Waiting for PQ context (dimension query)...");
				Sleep(100);
				if (now_s() - start > budget) {
					U_LOG_E("Failed to create PQ context for dimension query within %.1f seconds", budget);
					return false;
				}
				continue;
			}
			if (holder.context == nullptr) {
				U_LOG_E("Failed to create PQ context for dimension query within %.1f seconds", budget);
				return false;
			}
			PQ::IDisplayManager *manager = v1->display_manager(*holder.context);
			if (manager == nullptr) {
				break;
			}
			int64_t rect[4] = {};
			PQ::IDisplay *display = manager->getPrimaryActiveDisplay();
			bool ready = display_ready(display, rect);
			while (!ready && now_s() - start <= budget) {
				Sleep(100);
				display = manager->getPrimaryActiveDisplay();
				ready = display_ready(display, rect);
			}
			if (!ready) {
				break;
			}
			const uint32_t w = display->getRecommendedViewsTextureWidth();
			const uint32_t h = display->getRecommendedViewsTextureHeight();
			if (w == 0 || h == 0) {
				break;
			}
			*out_view_width = w;
			*out_view_height = h;
			U_LOG_I("PQ query: recommended view dimensions %ux%u per eye", w, h);
			if (out_panel_width != nullptr && out_panel_height != nullptr) {
				*out_panel_width = (int32_t)(rect[2] - rect[0]);
				*out_panel_height = (int32_t)(rect[3] - rect[1]);
				U_LOG_I("PQ query: native display dimensions %ux%u", (unsigned)*out_panel_width,
				        (unsigned)*out_panel_height);
			}
			if (out_refresh_hz != nullptr) {
				DEVMODEW mode = {};
				mode.dmSize = sizeof(mode);
				if (EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode) && mode.dmDisplayFrequency > 1) {
					*out_refresh_hz = (float)mode.dmDisplayFrequency;
					U_LOG_I("PQ query: display refresh rate %.0f Hz", (double)*out_refresh_hz);
				} else {
					*out_refresh_hz = 60.0f;
					U_LOG_W("Could not query display refresh rate, defaulting to 60 Hz");
				}
			}
			result = true;
			break;
		}
		if (!result) {
			U_LOG_E("Failed to query PQ recommended dimensions within %.1f seconds", budget);
		}
		return result;
	} catch (...) {
		U_LOG_E("Exception querying PQ display dimensions");
		return false;
	}
}

namespace {
SRWLOCK g_static_lock = SRWLOCK_INIT;
bool g_static_valid;
kelvrapq_display_dimensions g_static;
} // namespace

extern "C" bool
kelvrapq_static_get_display_dimensions(struct kelvrapq_display_dimensions *out)
{
	if (out == nullptr) {
		return false;
	}
	AcquireSRWLockShared(&g_static_lock);
	const bool cached = g_static_valid;
	if (cached) {
		*out = g_static;
	}
	ReleaseSRWLockShared(&g_static_lock);
	if (cached) {
		return true;
	}
	if (!kelvrapq_ready_panel_identified()) {
		return false;
	}
	const kelvra_pq_v1 *v1 = kelvra_pq_v1_get();
	if (v1 == nullptr) {
		return false;
	}
	context_holder holder{v1};
	try {
		holder.context = v1->context_create(PQ::kNetworkModeDefault);
	} catch (...) {
		return false;
	}
	if (holder.context == nullptr) {
		return false;
	}
	try {
		PQ::IDisplayManager *manager = v1->display_manager(*holder.context);
		if (manager == nullptr) {
			return false;
		}
		const PQ::IDisplay *display = manager->getPrimaryActiveDisplay();
		if (display == nullptr || !display->isValid()) {
			return false;
		}
		const float width_cm = display->getPhysicalWidth();
		const float height_cm = display->getPhysicalHeight();
		if (!(width_cm > 0.0f) || !(height_cm > 0.0f)) {
			return false;
		}
		kelvrapq_display_dimensions d = {};
		d.width_m = width_cm / 100.0f;
		d.height_m = height_cm / 100.0f;
		try {
			float x = 0.0f, y = 0.0f, z = 0.0f;
			display->getDefaultViewingPosition(&x, &y, &z);
			d.nominal_x_m = x / 1000.0f;
			d.nominal_y_m = y / 1000.0f;
			d.nominal_z_m = z / 1000.0f;
			U_LOG_W("PQ nominal viewing position: (%.1f, %.1f, %.1f) mm = (%.4f, %.4f, %.4f) m", (double)x,
			        (double)y, (double)z, (double)d.nominal_x_m, (double)d.nominal_y_m, (double)d.nominal_z_m);
		} catch (...) {
			d.nominal_x_m = 0.0f;
			d.nominal_y_m = 0.0f;
			d.nominal_z_m = 0.5f;
			U_LOG_W("PQ getDefaultViewingPosition failed, using fallback (0, 0, 0.5) m");
		}
		AcquireSRWLockExclusive(&g_static_lock);
		g_static = d;
		g_static_valid = true;
		ReleaseSRWLockExclusive(&g_static_lock);
		*out = d;
		U_LOG_W("Static display dimensions: %.2fcm x %.2fcm = %.4fm x %.4fm", (double)width_cm, (double)height_cm,
		        (double)d.width_m, (double)d.height_m);
		return true;
	} catch (...) {
		U_LOG_E("Exception querying static display dimensions");
		return false;
	}
}
