// The ingress side of a fixture bridge record (xb_fixture.h): a staged
// ingress ring of stand-ins, the producer back-fence and the ingress mode.
#pragma once

#include "comp_xbridge.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Gives the bridge an ingress ring of the two stand-ins (it takes their
// references) and says whether the producer has a back-fence.
void
xb_fixture_ingress_ring(struct comp_xbridge *xb, void *opening0, void *opening1, int back_fence);

uint32_t
xb_fixture_ingress_mode(struct comp_xbridge *xb);

void
xb_fixture_set_ingress_mode(struct comp_xbridge *xb, uint32_t mode);

#ifdef __cplusplus
}
#endif
