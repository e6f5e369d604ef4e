// The one export of Halvorn-KelvraPQ.dll.

#include "kelvra_plugin.h"

// The plug-in's interface version is written even when declining, so the caller sees it on every
// path.
__declspec(dllexport) int32_t
kvbPluginNegotiate(uint32_t runtime_version,
                   const kvb_plugin_host_info *host,
                   const kvb_plugin_iface **out_iface,
                   uint32_t *out_plugin_version)
{
	(void)host; // not read
	if (out_plugin_version != NULL) {
		*out_plugin_version = KVB_PLUGIN_INTERFACE_VERSION;
	}
	// Requires an exact version match; a mismatch or a null out_iface declines and nulls the
	// interface.
	if (runtime_version != KVB_PLUGIN_INTERFACE_VERSION || out_iface == NULL) {
		if (out_iface != NULL) {
			*out_iface = NULL;
		}
		return KVB_PLUGIN_DECLINED;
	}
	*out_iface = kelvra_plugin_iface();
	return 0;
}
